// A few seconds of synthesised plucked-string guitar, so the hosts have something to play.
#pragma once

#include <vector>

// Interleaved stereo (both channels the same, as from a guitar's single output).
std::vector<float> demo_riff(int sr);
