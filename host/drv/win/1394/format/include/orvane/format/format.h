// The isochronous packet format and timing arithmetic in one include.
#pragma once

#include "orvane/format/am824.h"
#include "orvane/format/cip.h"
#include "orvane/format/cycle_time.h"
#include "orvane/format/data_block.h"
#include "orvane/format/frame_arithmetic.h"
#include "orvane/format/packet_records.h"
#include "orvane/format/rates.h"
#include "orvane/format/receive_check.h"
#include "orvane/format/stream_format.h"
#include "orvane/format/talk_packet.h"
#include "orvane/format/text_helpers.h"
#include "orvane/format/wire_helpers.h"
