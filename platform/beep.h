// A short tone, the way the client announces a logout and a ready
// connection.
//
// Linux has no per-process speaker call, so where the tone sounds depends
// on where the program runs:
//  - on the desktop (GUI mode) a sine tone of the pitch and length through
//    the desktop's sound server (PulseAudio's simple playback API, which
//    PipeWire serves as well); without a sound server the display's
//    keyboard bell, set to the pitch and length for the one ring and then
//    put back to the user's settings; without a display the terminal;
//  - in console mode the controlling terminal: the kernel's tone generator
//    on a virtual console (KDMKTONE, which returns at once and stops by
//    itself), the bell character on any other terminal.
// Where nothing can play the tone, it is silent.
//
// The sound server's and the display's libraries are loaded at run time
// (libpulse-simple.so.0, libX11.so.6): a machine without them (a server
// running the console mode) runs the program all the same, silent there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corvan::platform {

enum class ToneMode { Console, Desktop };

// The controlling terminal's tone; false when no terminal took the tone or
// the bell (a desktop session started from the menu has none).
bool beep(unsigned frequencyHz, unsigned milliseconds);

// A sine tone as signed 16-bit mono samples at sampleRate, milliseconds
// long, with a short fade at both ends so the speaker does not click.
std::vector<std::int16_t> sineTone(unsigned frequencyHz, unsigned milliseconds, unsigned sampleRate);

// The sample rate of the sound server's tone.
inline constexpr unsigned kToneSampleRate = 44100;

// The sine tone through the desktop's sound server; false when there is
// none (neither PULSE_SERVER nor a server socket in $XDG_RUNTIME_DIR/pulse,
// or no libpulse-simple) or the stream failed. Blocks while the tone plays.
bool soundServerTone(unsigned frequencyHz, unsigned milliseconds);

// The X calls the keyboard bell makes on one open display.
class BellDisplay {
public:
    virtual ~BellDisplay() = default;
    // The display's bell pitch (Hz) and duration (ms); false when unknown.
    virtual bool bellSettings(int& pitch, int& duration) = 0;
    virtual void setBell(int pitch, int duration) = 0;
    // Rings the bell at the user's volume and waits until the server has
    // taken the request.
    virtual void ring() = 0;
};

// The display named by DISPLAY through libX11 loaded at run time; null
// without a display or the library.
std::unique_ptr<BellDisplay> openBellDisplay();

// Rings the bell at the pitch and for the length, then puts the user's
// pitch and duration back. False when the settings cannot be read (the bell
// is then left alone).
bool ringKeyboardBell(BellDisplay& display, unsigned frequencyHz, unsigned milliseconds);

// The display's bell at the pitch and length; false without a display.
bool keyboardBellTone(unsigned frequencyHz, unsigned milliseconds);

// Where a tone can sound, each true when it played.
struct ToneBackends {
    std::function<bool(unsigned hz, unsigned ms)> soundServer;
    std::function<bool(unsigned hz, unsigned ms)> keyboardBell;
    std::function<bool(unsigned hz, unsigned ms)> terminal;
};

// The machine's: soundServerTone, keyboardBellTone, beep.
ToneBackends systemToneBackends();

// Plays the tone on the calling thread through the first backend of the
// mode that plays it: Desktop tries the sound server, the keyboard bell and
// the terminal in that order, Console the terminal only. False when none
// played it.
bool playTone(ToneMode mode, const ToneBackends& backends, unsigned frequencyHz, unsigned milliseconds);

// Plays tones on a thread of its own, so that whoever asks for one never
// waits for a sound server or a display. It holds at most one tone waiting
// behind the one playing; a tone asked for while one already waits is
// dropped.
class TonePlayer {
public:
    TonePlayer(ToneMode mode, ToneBackends backends);
    ~TonePlayer();  // waits for the tone playing, drops the one waiting
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    // Returns at once; false when the tone was dropped.
    bool play(unsigned frequencyHz, unsigned milliseconds);
    // Waits, at most `limit`, until no tone plays or waits; true when so.
    bool waitIdle(std::chrono::milliseconds limit);

private:
    void run();

    const ToneMode mode_;
    const ToneBackends backends_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::optional<std::pair<unsigned, unsigned>> waiting_;
    bool playing_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// The process's player of a mode with the machine's backends, made on first
// use and kept for the process's life (a sound server that hangs never
// holds the program's exit).
void playToneInBackground(ToneMode mode, unsigned frequencyHz, unsigned milliseconds);

}  // namespace corvan::platform
