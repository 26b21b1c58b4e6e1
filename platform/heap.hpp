// How the process heap is laid out for a program that runs for weeks with many threads.
//
// glibc gives a thread that meets a busy arena an arena of its own, up to eight per core. The
// helper runs a few dozen threads (its blocking pool alone has two per core), and each arena
// keeps the memory freed in it for later, so the free memory left among long-kept data (the rows
// of many held chats) is spread over a couple of dozen arenas and stays resident. The Windows
// process heap is one heap with its own low-fragmentation front end: nothing to bound there.
#pragma once

namespace veltrane::platform {

// The most arenas the heap may have: enough that the host's few busy threads rarely meet on one.
inline constexpr int kHeapArenas = 4;

// Bounds the heap to kHeapArenas arenas. Called once at start, before any other thread runs.
void bound_heap_arenas();

}  // namespace veltrane::platform
