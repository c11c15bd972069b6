// The keyboard-shortcut lock of an exam: configured shortcuts ("Ctrl+Esc", "Win") are kept from the
// desktop while the lock is applied.
//
// On X11 a worker thread opens a display connection of its own and takes passive key grabs on the
// root window, so that the X server delivers a blacklisted combination to the agent instead of the
// focused window or the window manager. Two modes:
//   - "hook": each shortcut under its own modifiers and under every superset of them (extra held
//     modifiers still match);
//   - "grab": each shortcut under exactly its own modifiers (hot keys).
// Coverage is "partial" in both (never "full": see the limits below); the status lists the
// combinations the grabs cannot hold.
// A grabbed press holds the keyboard until its key is released: the press, its release and every
// key pressed meanwhile reach the agent only.
//
// Limits: a combination completed by its modifier (Esc held, then Ctrl) passes; a key another
// client holds (often the window manager's Super) cannot be taken; a client grabbing the whole
// keyboard gets every key; Wayland clients are not reached.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace cv_agent {

// Modifier bits of a shortcut.
enum ShortcutModifier : int { kModCtrl = 1, kModAlt = 2, kModShift = 4, kModWin = 8 };

// One parsed shortcut.
struct ShortcutSpec {
    std::string source;       // the text as given
    bool ok = false;
    std::string error;
    int modifiers = 0;        // ShortcutModifier bits
    std::string keyName;      // the key table's name, an upper-case letter or a digit
    int32_t virtualKey = 0;   // the Windows virtual-key code the name stands for
};

// "Ctrl+Esc" and the like; see the grammar in shortcut_blacklist.cpp.
ShortcutSpec parseShortcut(const std::string& text);
// A key name (any letter case, aliases allowed) to its canonical name and virtual key.
bool lookupKey(const std::string& name, std::string* keyName, int32_t* virtualKey);

// The modifier sets (ShortcutModifier bits) under which a spec is grabbed, its own first: grab
// mode only its own, hook mode its own and every superset.
std::vector<int> grabModifierSets(const ShortcutSpec& spec, const std::string& mode);
// The combinations of these shortcuts that the grabs of the mode let through: for each shortcut
// with modifiers "<key> held, then <modifiers>" (a grab matches at the key's press only) and, in
// grab mode, "<modifiers>+<key> with further modifiers".
std::vector<std::string> uncoveredCombinations(const std::vector<ShortcutSpec>& specs, const std::string& mode);

// The layer that takes the grabs, one per worker; the X11 one by default.
class KeyGrabLayer {
public:
    virtual ~KeyGrabLayer() = default;
    // Opens the connection; false with the reason ("no X display").
    virtual bool connect(std::string* error) = 0;
    // Takes the grabs of the spec's key under one modifier set (every keycode of the key, under
    // every state of the lock keys); false when the server refuses any of them (none kept then).
    virtual bool grab(const ShortcutSpec& spec, int modifiers) = 0;
    // Serves the connection until stopFd becomes readable (true) or the connection is lost
    // (false).
    virtual bool serve(int stopFd) = 0;
};

using KeyGrabLayerFactory = std::function<std::unique_ptr<KeyGrabLayer>()>;
// The X11 layer on $DISPLAY (x11_key_grab.cpp).
std::unique_ptr<KeyGrabLayer> makeX11KeyGrabLayer();

class ShortcutBlacklist {
public:
    struct Status {
        bool applied = false;
        std::string mode;
        int32_t keys = 0;        // shortcuts in force
        std::string coverage;    // "none" or "partial" (key grabs never cover everything)
        std::vector<std::string> uncovered;   // the combinations the grabs let through
        std::string lastError;
    };

    static ShortcutBlacklist& instance();

    // Reads `enabled`, `blacklist` and the mode ("shortcut_mode", else "mode"). A non-boolean
    // `enabled` counts as false, a non-object as {}. Does not touch a running worker.
    bool init(const nlohmann::json& config);
    // Switches the lock; an empty list means the configured blacklist.
    void apply(bool on, const std::vector<std::string>& shortcuts);
    void setActive(bool on);
    Status status() const;
    // Ends the worker (returns within about 100 ms, whatever state the worker or the X server is
    // in) and marks the lock released.
    void stop(bool log);
    void shutdown();

    // Tests: the grab layer of the next workers; an empty factory restores the X11 one.
    void setGrabLayerFactory(KeyGrabLayerFactory factory);
    // Tests: true while a worker thread runs its grabs.
    bool workerRunning() const { return running_.load(); }

private:
    ShortcutBlacklist() = default;
    void worker(std::vector<ShortcutSpec> specs, std::string mode, int stopFd, KeyGrabLayerFactory factory);

    std::mutex applyMu_;
    mutable std::mutex statusMu_;
    bool enabled_ = false;
    std::string mode_ = "hook";
    std::vector<std::string> blacklist_;
    Status status_;
    std::vector<std::string> installedKeys_;
    std::string installedMode_;
    KeyGrabLayerFactory factory_;

    std::atomic<bool> running_{false};
    std::thread thread_;
    int stopPipe_[2] = {-1, -1};
};

} // namespace cv_agent
