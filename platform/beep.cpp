#include "platform/beep.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <pulse/simple.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>

namespace corvan::platform {

namespace {

// The programmable interval timer's input clock, which KDMKTONE divides.
constexpr unsigned kTimerClockHz = 1193180;

// A tone longer than this is cut: the announcements are short.
constexpr unsigned kLongestToneMs = 2000;
// The fade at either end of the sine tone.
constexpr unsigned kFadeMs = 5;
// A third of full scale: heard, not startling.
constexpr double kAmplitude = 32767.0 / 3.0;

template <typename F>
bool bind(void* lib, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    return slot != nullptr;
}

// The four calls of libpulse-simple, loaded on first use and kept.
struct PulseApi {
    decltype(&::pa_simple_new) open = nullptr;
    decltype(&::pa_simple_write) write = nullptr;
    decltype(&::pa_simple_drain) drain = nullptr;
    decltype(&::pa_simple_free) free = nullptr;
    bool loaded = false;
};

const PulseApi* pulseApi() {
    static const PulseApi api = [] {
        PulseApi a;
        void* lib = dlopen("libpulse-simple.so.0", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return a;
        a.loaded = bind(lib, "pa_simple_new", a.open) && bind(lib, "pa_simple_write", a.write) &&
                   bind(lib, "pa_simple_drain", a.drain) && bind(lib, "pa_simple_free", a.free);
        return a;
    }();
    return api.loaded ? &api : nullptr;
}

// The calls of libX11 the bell makes, loaded on first use and kept.
struct BellApi {
    decltype(&::XOpenDisplay) openDisplay = nullptr;
    decltype(&::XCloseDisplay) closeDisplay = nullptr;
    decltype(&::XGetKeyboardControl) getKeyboardControl = nullptr;
    decltype(&::XChangeKeyboardControl) changeKeyboardControl = nullptr;
    decltype(&::XBell) bell = nullptr;
    decltype(&::XSync) sync = nullptr;
    bool loaded = false;
};

const BellApi* bellApi() {
    static const BellApi api = [] {
        BellApi a;
        void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return a;
        a.loaded = bind(lib, "XOpenDisplay", a.openDisplay) && bind(lib, "XCloseDisplay", a.closeDisplay) &&
                   bind(lib, "XGetKeyboardControl", a.getKeyboardControl) &&
                   bind(lib, "XChangeKeyboardControl", a.changeKeyboardControl) &&
                   bind(lib, "XBell", a.bell) && bind(lib, "XSync", a.sync);
        return a;
    }();
    return api.loaded ? &api : nullptr;
}

class XBellDisplay final : public BellDisplay {
public:
    XBellDisplay(const BellApi& api, Display* display) : api_(api), display_(display) {}
    ~XBellDisplay() override { api_.closeDisplay(display_); }

    bool bellSettings(int& pitch, int& duration) override {
        XKeyboardState state{};
        api_.getKeyboardControl(display_, &state);
        pitch = static_cast<int>(state.bell_pitch);
        duration = static_cast<int>(state.bell_duration);
        return true;
    }
    void setBell(int pitch, int duration) override {
        XKeyboardControl control{};
        control.bell_pitch = pitch;
        control.bell_duration = duration;
        api_.changeKeyboardControl(display_, KBBellPitch | KBBellDuration, &control);
        api_.sync(display_, False);
    }
    void ring() override {
        api_.bell(display_, 0);  // the user's own bell volume
        api_.sync(display_, False);
    }

private:
    const BellApi& api_;
    Display* display_;
};

unsigned bounded(unsigned milliseconds) {
    return std::min(milliseconds, kLongestToneMs);
}

}  // namespace

bool beep(unsigned frequencyHz, unsigned milliseconds) {
    const int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = false;
    if (frequencyHz > 0 && milliseconds > 0) {
        const unsigned period = kTimerClockHz / frequencyHz;
        const unsigned long tone =
            (static_cast<unsigned long>(milliseconds & 0xFFFF) << 16) | (period & 0xFFFF);
        done = ::ioctl(fd, KDMKTONE, tone) == 0;
    }
    if (!done) done = ::write(fd, "\a", 1) == 1;
    ::close(fd);
    return done;
}

std::vector<std::int16_t> sineTone(unsigned frequencyHz, unsigned milliseconds, unsigned sampleRate) {
    const std::size_t count = static_cast<std::size_t>(sampleRate) * bounded(milliseconds) / 1000;
    const std::size_t fade =
        std::min<std::size_t>(static_cast<std::size_t>(sampleRate) * kFadeMs / 1000, count / 2);
    std::vector<std::int16_t> samples(count);
    const double step = 2.0 * std::numbers::pi * frequencyHz / sampleRate;
    for (std::size_t i = 0; i < count; ++i) {
        double gain = 1.0;
        if (fade > 0) {
            const std::size_t edge = std::min(i, count - 1 - i);
            if (edge < fade) gain = static_cast<double>(edge) / static_cast<double>(fade);
        }
        samples[i] = static_cast<std::int16_t>(
            std::lround(kAmplitude * gain * std::sin(step * static_cast<double>(i))));
    }
    return samples;
}

namespace {

// A sound server is there to be asked: one named by PULSE_SERVER, or the
// socket the desktop's server (PulseAudio, or PipeWire's pulse service)
// keeps in the user's runtime folder. Without either the library is not
// asked at all: it would try to start a server of its own and leave folders
// for it in the home.
bool soundServerListening() {
    const char* named = ::getenv("PULSE_SERVER");
    if (named != nullptr && *named != '\0') return true;
    const char* runtime = ::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime != '/') return false;
    struct stat st {};
    const std::string socket = std::string(runtime) + "/pulse/native";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

bool soundServerTone(unsigned frequencyHz, unsigned milliseconds) {
    if (frequencyHz == 0 || milliseconds == 0) return false;
    if (!soundServerListening()) return false;
    const PulseApi* pulse = pulseApi();
    if (pulse == nullptr) return false;
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16NE;
    spec.rate = kToneSampleRate;
    spec.channels = 1;
    int error = 0;
    pa_simple* stream =
        pulse->open(nullptr, "Corvan", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr, nullptr, &error);
    if (stream == nullptr) return false;
    const std::vector<std::int16_t> samples = sineTone(frequencyHz, milliseconds, kToneSampleRate);
    const bool played =
        pulse->write(stream, samples.data(), samples.size() * sizeof(std::int16_t), &error) == 0 &&
        pulse->drain(stream, &error) == 0;
    pulse->free(stream);
    return played;
}

std::unique_ptr<BellDisplay> openBellDisplay() {
    const char* name = ::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return nullptr;
    const BellApi* x = bellApi();
    if (x == nullptr) return nullptr;
    Display* display = x->openDisplay(name);
    if (display == nullptr) return nullptr;
    return std::make_unique<XBellDisplay>(*x, display);
}

bool ringKeyboardBell(BellDisplay& display, unsigned frequencyHz, unsigned milliseconds) {
    int pitch = 0;
    int duration = 0;
    if (!display.bellSettings(pitch, duration)) return false;
    display.setBell(static_cast<int>(std::min(frequencyHz, 20000u)), static_cast<int>(bounded(milliseconds)));
    display.ring();
    display.setBell(pitch, duration);
    return true;
}

bool keyboardBellTone(unsigned frequencyHz, unsigned milliseconds) {
    if (frequencyHz == 0 || milliseconds == 0) return false;
    const std::unique_ptr<BellDisplay> display = openBellDisplay();
    return display != nullptr && ringKeyboardBell(*display, frequencyHz, milliseconds);
}

ToneBackends systemToneBackends() {
    return ToneBackends{soundServerTone, keyboardBellTone, beep};
}

bool playTone(ToneMode mode, const ToneBackends& backends, unsigned frequencyHz, unsigned milliseconds) {
    if (mode == ToneMode::Desktop) {
        if (backends.soundServer && backends.soundServer(frequencyHz, milliseconds)) return true;
        if (backends.keyboardBell && backends.keyboardBell(frequencyHz, milliseconds)) return true;
    }
    return backends.terminal && backends.terminal(frequencyHz, milliseconds);
}

TonePlayer::TonePlayer(ToneMode mode, ToneBackends backends)
    : mode_(mode), backends_(std::move(backends)), thread_([this] { run(); }) {}

TonePlayer::~TonePlayer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.reset();
    }
    wake_.notify_all();
    thread_.join();
}

bool TonePlayer::play(unsigned frequencyHz, unsigned milliseconds) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || waiting_) return false;
        waiting_.emplace(frequencyHz, milliseconds);
    }
    wake_.notify_one();
    return true;
}

bool TonePlayer::waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return !playing_ && !waiting_; });
}

void TonePlayer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || waiting_.has_value(); });
        if (stopping_) return;
        const auto [hz, ms] = *waiting_;
        waiting_.reset();
        playing_ = true;
        lock.unlock();
        (void)playTone(mode_, backends_, hz, ms);
        lock.lock();
        playing_ = false;
        if (!waiting_) idle_.notify_all();
    }
}

namespace {

// Never destroyed: a tone that hangs in a sound server's library must not
// hold the exit.
TonePlayer& processPlayer(ToneMode mode) {
    if (mode == ToneMode::Desktop) {
        static TonePlayer* const desktop = new TonePlayer(ToneMode::Desktop, systemToneBackends());
        return *desktop;
    }
    static TonePlayer* const console = new TonePlayer(ToneMode::Console, systemToneBackends());
    return *console;
}

}  // namespace

void playToneInBackground(ToneMode mode, unsigned frequencyHz, unsigned milliseconds) {
    (void)processPlayer(mode).play(frequencyHz, milliseconds);
}

}  // namespace corvan::platform
