// The SDP line that the RTSP server programs announce, and their restart on a new format.
#pragma once

#include "audio_format.h"
#include "board_facts.h"

// Writes the rtpmap line for fmt, or removes the file when there is no audio; 0 on success.
int write_sdp_line(const AudioFormat& fmt);
// Kills every running streamhost and streamhostM so that they start again with the new line.
void restart_rtsp_servers();
