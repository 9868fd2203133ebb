// sndsquash's conversion state, the one way to standard output, and the pipeline: the downmix,
// the conditioning stages and the encoder, from the input's frames to the ADPCM bytes.
#pragma once

#include "pcm_alloc.h"
#include "pcm_codec.h"
#include "pcm_platform.h"
#include "pcm_rate.h"
#include "pcm_source.h"
#include "pcm_wav.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The command line: parse_options (pcm_options.cpp) sets every field. After it only a batch's
// conversion sets in_name, to its own input, and pcm_convert_named codec.progress.
struct pcm_options {
    std::string in_name;             // the input as named: the last one named
    std::vector<const char*> inputs; // every input named, in order: the arguments themselves
    std::string out_option;          // --output's file; empty for the name beside the input
    std::string preview_option;      // --preview's file; empty for the output's name
    bool quiet = false;              // no progress lines; warnings and errors still shown
    bool strict = false;             // a misfit data size or a second input fails the run
    bool preview = false;            // also write what the decoder plays, and its SNR
    bool decode = false;             // the input is codes, the output the WAV played
    int dc_flag = 1, norm_flag = 1, trim_flag = 1; // a stage runs when its flag is 1
    pcm_rate rate;       // --rate: the output's rate (when encoding) or the decoded WAV's; num 0
                         // when not given
    codec_options codec; // decoder, search level, nibble order; pcm_convert_named adds progress
    bool batch = false;  // --batch: every input named is converted, not only the last
    int jobs = 0;        // --jobs: conversions at once; 0 for the number of processors
    std::string out_dir; // --output-dir: the folder every output goes to; empty for beside
};

// The one-line meter a long run draws on a terminal's standard error while it reads.
struct pcm_meter {
    bool wanted = false; // standard error is a terminal and the run is not quiet
    double start = 0;    // when the run began, in plat_seconds
    double drawn_at = 0; // when the line was last drawn
    size_t width = 0;    // characters of it on the terminal now; 0 when none
};

// The run (sndsquash.cpp).
struct pcm_run {
    pcm_meter meter; // set up by sndsquash_main or pcm_batch_main; drawn by the reading and search
                     // reports, or by the batch
    bool read_failed = false; // a read of the input failed, nothing is written (reading report)
    int in_rate = 44100;      // the input's sample rate (convert_input); the output's is half, or
                              // --rate's
    // A conversion of a batch (log set by the batch): its standard output lines are gathered in
    // *log, to be printed together with the other inputs' in order; its error lines are not
    // printed, the first is kept as why.
    std::string* log = nullptr;
    std::string why; // why the conversion failed, for the batch's summary (pcm_warn, pcm_why)
    bool converted = false; // the output was written (pcm_convert_named)
    int64_t codes = 0;      // bytes of codes written (pcm_convert_named)
    double seconds = 0;     // of sound converted (pcm_convert_named)
};

// The signal between the input and the codes.
struct pcm_signal {
    int64_t data_size = 0;     // bytes of 16-bit stereo to take, below 4 GiB (convert_input)
    int conv_count = 0;        // samples in the current signal (convert, downmix, the stages)
    int16_t* buff_b = nullptr; // the current signal, worked on in place (convert, the stages)
    int16_t* buff_c = nullptr; // untouched: taken so that a run without room for it stops (convert)
    int window = 22050;        // normalisation's one second: --rate's in whole Hz (the front end)
};

// What a conversion leaves for the run to write.
struct pcm_result {
    uint8_t* out = nullptr;    // ADPCM bytes (allocated by convert_input, filled by convert)
    int out_len = 0;           // room in out until convert sets the bytes encoded
    int16_t* played = nullptr; // --preview: what the decoder plays (convert; freed by the run)
    int played_count = 0;      // its samples (convert)
    double played_snr = 0;     // in dB, against the signal the encoder was given (convert)
};

// Everything one conversion reads and changes, grouped by owner; nothing else in sndsquash
// changes as it runs but the platform unit's note of the hidden file an interrupt removes and
// the tests' allocation switch.
struct pcm_state {
    pcm_options options;
    pcm_run run;
    pcm_input in;      // the byte source (opened by the run, read by the WAV reader and the
                       // downmix, released by convert once the downmix has read it)
    pcm_frames frames; // the data as 16-bit stereo (set up by convert_input, read by the downmix)
    pcm_signal signal;
    pcm_result result;
};

// One per thread: a batch runs its conversions side by side, each on a thread of its own.
extern thread_local pcm_state pcm;
void pcm_init();          // frees what pcm still owns, then pcm = pcm_state{}
void pcm_release_input(); // the byte source and the widened frames, once the downmix is done

// Every line sndsquash prints on standard output passes through pcm_say, so that a run's lines
// can be gathered in one place. pcm_note is pcm_say for progress lines: nothing when quiet.
void pcm_say(const char* format, ...) __attribute__((format(PLAT_PRINTF_FORMAT, 1, 2)));
void pcm_note(const char* format, ...) __attribute__((format(PLAT_PRINTF_FORMAT, 1, 2)));
// A conversion's error line on standard error; in a batch only kept as its why, without
// "sndsquash: " and the input's quoted name. pcm_why keeps a why where the line that tells the
// failure is on standard output; the first why a conversion is given stays.
void pcm_warn(const char* format, ...) __attribute__((format(PLAT_PRINTF_FORMAT, 1, 2)));
void pcm_why(const char* format, ...) __attribute__((format(PLAT_PRINTF_FORMAT, 1, 2)));

// Pipeline: the front end (the downmix, or under --rate the resampler), the enabled stages,
// then the encoder into pcm.result.out. 0, or -1 when a working buffer cannot be allocated or
// the resampler fails (its message printed).
int convert();
// The front end: pcm.signal.data_size bytes of 16-bit stereo, taken through pcm_frames_view
// from the input's read position, into the mono signal in out, conv_count set. Everything the
// stages see comes through here, or under --rate through the resampler (pcmtool.cpp's resample).
void downmix(int16_t* out);
// Under --rate, before any work once pcm.signal.data_size and pcm.run.in_rate are known: whether
// the input can be taken to the rate. 0, or -1 with the option's line printed (naming the input).
int rate_fits();
// Bytes of room the codes need: for half the input's rate, or for --rate's.
int64_t codes_room();
// The output's rate in whole Hz, for the preview's header and the search's meter.
int out_rate_whole();
// The stages that read src and write dst may be given one buffer as both.
int remove_dc(const int16_t* src, int16_t* dst); // -1: no room for its block means
void normalise(int16_t* values);
void trim_silence(const int16_t* src, int16_t* dst);
