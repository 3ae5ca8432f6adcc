#include "com/object.h"

#include "module_counts.h"

namespace com {

namespace {
// Hidden (the library is built with hidden visibility): one pair per linked image.
std::atomic<LONG> g_objects{0};
std::atomic<LONG> g_locks{0};
}  // namespace

void change_module_locks(LONG delta) {
  g_locks.fetch_add(delta);
}

LONG module_object_count() {
  return g_objects.load();
}

LONG module_lock_count() {
  return g_locks.load();
}

Object::Object(const char* name) : name_(name) {
  g_objects.fetch_add(1);
}

Object::~Object() {
  g_objects.fetch_sub(1);
}

ULONG Object::NonDelegatingAddRef() {
  return references_.fetch_add(1) + 1;
}

ULONG Object::NonDelegatingRelease() {
  const ULONG left = references_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

}  // namespace com
