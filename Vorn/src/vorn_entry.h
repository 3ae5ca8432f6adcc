// The program's entry: the GUI library's, with VornApp as the application.
#pragma once

int vorn_entry(int argc, char** argv);
