// Closing library objects without letting a library that hangs hold the caller.
//
//   close_within(jobs, budget)  each job on a thread of its own
//     all done in time         -> joined, nothing left
//     budget passed / give up  -> the jobs still running are left to finish alone:
//                                 counted until they end, and said on stderr when
//                                 they outlast the budget
//
// A close left running keeps its thread and its connection (sockets, ICE agent,
// GStreamer threads) until it ends, which under a hung GStreamer may be never: the
// count and the line make such a leak visible. The line is the program's only output
// for it, at most one every 10 s however many overruns come; each line says how many
// came since the last one and how many closes are still running.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace rtc {

// `who` names the owner in the line: a literal ("internet host"), as the line may be
// written after the call. give_up, when set, is asked while waiting; true ends the wait
// early and what still runs is left as above, with a line only for what still runs
// once the budget is over.
void close_within(std::vector<std::function<void()>> jobs, std::chrono::milliseconds budget, const char* who,
                  const std::function<bool()>& give_up = nullptr);

// Closes left running that have not ended yet, in the whole process.
size_t closes_left_running();

namespace detail {

// One close past its wait, left to finish on its own thread; finished() when it ends.
// For the adapter's own bounded waits (a pipeline that does not stop), counted in
// closes_left_running() without a line of its own.
void close_left_running();
void close_finished();

// Writes the line for `left` closes of `who` past `waited_ms`, unless one went out
// less than 10 s ago (then it is counted for the next line).
void report_close_overrun(const char* who, size_t left, long long waited_ms);

}  // namespace detail
}  // namespace rtc
