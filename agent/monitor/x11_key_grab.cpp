// The shortcut lock's key grabs on X11: passive, asynchronous XGrabKey grabs on the root window of
// a display connection of the worker's own. Each grab is taken under every state of Caps, Num and
// Scroll Lock, so that a lit lock key does not let the combination through.
#include "agent/monitor/shortcut_blacklist.h"

#include "common/cv_log.h"
#include "common/path_cfg.h"
#include "common/x11/x_errors.h"

#include <poll.h>

#include <cerrno>

#include <memory>
#include <set>
#include <utility>
#include <vector>

// Xlib last: its macros clash with other headers' names.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

namespace cv_agent {

namespace {

// The X keysyms of a virtual key of the key table (Win: both Super keys).
std::vector<KeySym> keysymsOf(const ShortcutSpec& spec) {
    const int32_t vk = spec.virtualKey;
    if (vk >= 0x41 && vk <= 0x5A) return {static_cast<KeySym>(XK_a + (vk - 0x41))};
    if (vk >= 0x30 && vk <= 0x39) return {static_cast<KeySym>(XK_0 + (vk - 0x30))};
    if (vk >= 0x70 && vk <= 0x87) return {static_cast<KeySym>(XK_F1 + (vk - 0x70))};
    switch (vk) {
    case 0x08: return {XK_BackSpace};
    case 0x09: return {XK_Tab};
    case 0x0D: return {XK_Return};
    case 0x1B: return {XK_Escape};
    case 0x20: return {XK_space};
    case 0x21: return {XK_Prior};
    case 0x22: return {XK_Next};
    case 0x23: return {XK_End};
    case 0x24: return {XK_Home};
    case 0x25: return {XK_Left};
    case 0x26: return {XK_Up};
    case 0x27: return {XK_Right};
    case 0x28: return {XK_Down};
    case 0x2C: return {XK_Print};
    case 0x2D: return {XK_Insert};
    case 0x2E: return {XK_Delete};
    case 0x5B: return {XK_Super_L, XK_Super_R};
    default: return {};
    }
}

class X11KeyGrabLayer : public KeyGrabLayer {
public:
    bool connect(std::string* error) override {
        x_ = std::make_unique<cv_x11::XDisplayConnection>(cv_common::readEnvVar("DISPLAY"));
        if (!*x_) {
            *error = "no X display";
            return false;
        }
        Display* d = x_->display();
        int minCode = 0, maxCode = 0;
        XDisplayKeycodes(d, &minCode, &maxCode);
        int perCode = 0;
        KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
        if (map) {
            for (int code = minCode; code <= maxCode; ++code)
                for (int i = 0; i < perCode; ++i) {
                    const KeySym sym = map[(code - minCode) * perCode + i];
                    if (sym != NoSymbol) codes_.insert({sym, code});
                }
            XFree(map);
        }
        // The modifier bits that hold a keysym, from the modifier map.
        auto modOf = [&](XModifierKeymap* mm, KeySym sym) -> unsigned {
            if (!mm) return 0;
            for (int mod = 0; mod < 8; ++mod)
                for (int k = 0; k < mm->max_keypermod; ++k) {
                    const KeyCode kc = mm->modifiermap[mod * mm->max_keypermod + k];
                    if (kc && codes_.count({sym, kc})) return 1u << mod;
                }
            return 0;
        };
        XModifierKeymap* mm = XGetModifierMapping(d);
        alt_ = modOf(mm, XK_Alt_L);
        if (!alt_) alt_ = Mod1Mask;
        super_ = modOf(mm, XK_Super_L);
        if (!super_) super_ = Mod4Mask;
        const unsigned num = modOf(mm, XK_Num_Lock);
        const unsigned scroll = modOf(mm, XK_Scroll_Lock);
        if (mm) XFreeModifiermap(mm);
        std::vector<unsigned> locks{LockMask};
        if (num && num != LockMask) locks.push_back(num);
        if (scroll && scroll != LockMask && scroll != num) locks.push_back(scroll);
        for (unsigned combo = 0; combo < (1u << locks.size()); ++combo) {
            unsigned mask = 0;
            for (size_t i = 0; i < locks.size(); ++i)
                if (combo & (1u << i)) mask |= locks[i];
            lockStates_.push_back(mask);
        }
        XSelectInput(d, x_->root(), KeyPressMask | KeyReleaseMask);
        x_->syncHadError();
        x_->clearErrors();
        return !x_->lost();
    }

    bool grab(const ShortcutSpec& spec, int modifiers) override {
        Display* d = x_->display();
        unsigned base = 0;
        if (modifiers & kModCtrl) base |= ControlMask;
        if (modifiers & kModShift) base |= ShiftMask;
        if (modifiers & kModAlt) base |= alt_;
        if (modifiers & kModWin) base |= super_;
        std::vector<int> keycodes;
        for (KeySym sym : keysymsOf(spec)) {
            for (auto it = codes_.lower_bound({sym, 0}); it != codes_.end() && it->first == sym; ++it)
                keycodes.push_back(it->second);
        }
        if (keycodes.empty() || x_->lost()) return false;
        x_->clearErrors();
        std::vector<std::pair<int, unsigned>> added;
        for (int code : keycodes)
            for (unsigned lock : lockStates_) {
                const std::pair<int, unsigned> g{code, base | lock};
                if (taken_.count(g)) continue;
                XGrabKey(d, code, g.second, x_->root(), False, GrabModeAsync, GrabModeAsync);
                added.push_back(g);
            }
        if (!x_->syncHadError()) {
            taken_.insert(added.begin(), added.end());
            return true;
        }
        // Refused (another client holds one of them): none of this set is kept.
        for (const auto& g : added) XUngrabKey(d, g.first, g.second, x_->root());
        XSync(d, False);
        x_->clearErrors();
        return false;
    }

    bool serve(int stopFd) override {
        Display* d = x_->display();
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stopFd, POLLIN, 0}};
        for (;;) {
            while (!x_->lost() && XPending(d) > 0) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == KeyPress)
                    CVLOG_DEBUG << "[ShortcutBlacklist] key grabbed: keycode=" << static_cast<int>(e.xkey.keycode)
                                << " state=" << static_cast<unsigned>(e.xkey.state);
            }
            if (x_->lost()) return false;
            fds[0].revents = fds[1].revents = 0;
            const int n = ::poll(fds, 2, 1000);
            if (n < 0 && errno != EINTR) return false;
            if (fds[1].revents) return true;
            if (fds[0].revents & (POLLERR | POLLNVAL)) return false;
            if (fds[0].revents & POLLHUP) {
                XPending(d);   // lets Xlib notice the closed connection
                return false;
            }
            if (fds[0].revents & POLLIN) {
                // Readable with nothing to read means the server went away.
                if (XEventsQueued(d, QueuedAfterReading) == 0 && x_->lost()) return false;
            }
        }
    }

    ~X11KeyGrabLayer() override {
        if (x_ && *x_ && !x_->lost()) {
            XUngrabKey(x_->display(), AnyKey, AnyModifier, x_->root());
            XSync(x_->display(), False);
        }
    }

private:
    std::unique_ptr<cv_x11::XDisplayConnection> x_;
    std::set<std::pair<KeySym, int>> codes_;   // keysym to every keycode that produces it
    std::vector<unsigned> lockStates_;
    std::set<std::pair<int, unsigned>> taken_;
    unsigned alt_ = Mod1Mask;
    unsigned super_ = Mod4Mask;
};

} // namespace

std::unique_ptr<KeyGrabLayer> makeX11KeyGrabLayer() {
    return std::make_unique<X11KeyGrabLayer>();
}

} // namespace cv_agent
