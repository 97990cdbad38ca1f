#pragma once
// The bodies of the sound commands (volume, mute, completion sound, ambient noise, the test
// sound) and of the two focus-assistance commands, which only report that it is not offered.

#include <string>

#include "ipc/dispatcher.hpp"

namespace orvix::ipc {

// Registers audio_state, audio_set_volume, audio_set_muted, audio_set_sound, audio_test,
// ambient_set, ambient_set_volume, focus_state and focus_set_dnd.
void add_audio_focus_commands(Dispatcher& dispatcher);

// A volume as it is stored: the shortest decimal text that reads back to the same 32-bit value,
// without exponent, and without fraction when the value is integral ("0.55", "1", "0").
std::string volume_setting_text(float volume);

}  // namespace orvix::ipc
