// sndsquash the program: the command line, the run, the names it writes and how it writes them.
#pragma once

#include "pcmtool.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The command line (pcm_options.cpp). parse_options returns -1 to go on, or the status to end
// with.
void show_usage();
void show_help();
int parse_options(int argc, char** argv);

// The run (sndsquash.cpp). main calls plat_start and pcm_init first.
int sndsquash_main(int argc, char** argv);
// One input, pcm.options.in_name, converted (or decoded) and written as a run does it, after
// the command line: 0, 2 for a strict failure, or -1. pcm.run tells what came of it.
int pcm_convert_named();
// What an input's conversion writes: its output, and its preview with --preview.
std::string pcm_output_name(const std::string& in_name);
std::string pcm_preview_name(const std::string& in_name);

// --batch (pcm_batch.cpp): every input named, converted up to --jobs at once; the status.
int pcm_batch_main();

// The input, from a file or from memory, as the byte source of pcm.in. Both print what a run
// prints on failure and return -1, else 0.
int pcm_open_file(const char* name);
int pcm_open_memory(const uint8_t* bytes, size_t length);

// The tag scan, its finds announced: the address of the data chunk's size field, or null.
const uint8_t* find_data_chunk(const uint8_t* bytes, size_t length);
// Writes pcm.result.out to the output's name, safely: 0, or -1.
int write_output();

// Converts a WAV file held in memory as a run converts a file, with the stage flags as they
// stand (all on after pcm_init), and keeps no output: 0, or -1 on failure. Prints what a run
// prints, less the argument, file and "done" lines.
int pcm_convert_memory(const uint8_t* bytes, size_t length);

// The meter's line after `seconds` of a run that has read `done` of `total` bytes, and whether
// it is due now: only once the run has taken a second, and at most ten times a second.
std::string pcm_meter_line(int64_t done, int64_t total, double seconds);
bool pcm_meter_due(const pcm_meter& meter, double now);
// The meter of pcm.run drawn with line when it is due, or erased.
void pcm_meter_draw(const std::string& line);
void pcm_meter_clear();
// The meter's line while a search has chosen codes for `done` of `total` samples at `rate`.
std::string pcm_search_meter_line(int64_t done, int64_t total, int rate);
