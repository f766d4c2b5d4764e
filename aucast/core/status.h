// The service's status file for operators: the receivers and what was sent to each, the
// format in force, the intake and the transport stream, rewritten whole every second from
// the main loop's pass.
#pragma once

#include "service.h"

#include <cstdint>

inline constexpr uint64_t kStatusUs = 999999;

// Once, before the loop: the process's id and start time, and the file's place.
void status_setup(int64_t now_us);
// Each frame taken from the intake socket; delivered is false when the intake refused it.
void status_frame_received(int64_t now_us, bool delivered);
// Rewrites the file when its timer is due (at once on the first pass).
void status_tick(int64_t now_us, const DeliverySettings& ds);
