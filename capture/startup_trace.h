#pragma once
// Start-up milestones for the benchmark script: with GM_TRACE_STARTUP set, the first
// time each milestone is reached one line "gm-trace <CLOCK_MONOTONIC ns> <name>" goes
// to standard error. Without the variable nothing is written.
void gm_trace_once(const char* name);
