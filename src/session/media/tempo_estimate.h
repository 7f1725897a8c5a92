#pragma once
// Turning a loop length in frames into a bar count and a tempo. Pure functions: any thread.
namespace tw {

// Tempo at which `bars` bars of four beats last `frames` frames; 0 unless frames > 0, bars and
// sampleRate are finite and above 0 and frames / bars is finite and above 0.
double BpmFromLengthAndBars(int frames, double bars, double sampleRate);
// Bar count from the candidate table (1, 2, 4, ... 1024, then 1/16, 1/8, 1/4, 1/2) whose tempo
// lies in [minBpm, maxBpm] and is nearest to targetBpm (earlier candidate on a tie); when none
// lies in range, the nearest over the whole table. Writes that tempo to bpmOut when not null.
double PickBarCountForTempo(int frames, double minBpm, double maxBpm, double targetBpm,
                            double* bpmOut, double sampleRate);
// Bars and tempo of a loop (searched in 1..999 BPM around 120); falls back to 1 bar and 120 BPM.
// Either pointer may be null.
void EstimateBarsAndBpm(int frames, double* bars, double* bpm, double sampleRate);

}  // namespace tw
