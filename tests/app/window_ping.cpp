// Test-only: how long a window leaves the window manager's ping unanswered. Sends
// _NET_WM_PING to the window ten times a second for SECONDS and prints the longest time
// any ping waited for its answer (one still unanswered at the end counts until then):
//   window_ping WINDOW_ID SECONDS
// GTK answers a ping from its main loop, so the figure is how long the UI thread was
// kept from its events.
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s WINDOW_ID SECONDS\n", argv[0]);
        return 2;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 1;
    const Window win = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
    const double seconds = std::atof(argv[2]);
    const Window root = DefaultRootWindow(dpy);
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
    // The answer goes to the root window, to those who listen for its children's changes.
    XSelectInput(dpy, root, SubstructureNotifyMask);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::map<long, Clock::time_point> waiting;
    double longest = 0;
    long next = 1;
    auto next_send = start;
    while (Clock::now() < end) {
        const auto now = Clock::now();
        if (now >= next_send) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = win;
            e.xclient.message_type = protocols;
            e.xclient.format = 32;
            e.xclient.data.l[0] = static_cast<long>(ping);
            e.xclient.data.l[1] = next;  // the timestamp slot, echoed back
            e.xclient.data.l[2] = static_cast<long>(win);
            XSendEvent(dpy, win, False, NoEventMask, &e);
            XFlush(dpy);
            waiting[next++] = now;
            next_send = now + std::chrono::milliseconds(100);
        }
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, 10);
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type != ClientMessage || e.xclient.message_type != protocols ||
                static_cast<Atom>(e.xclient.data.l[0]) != ping || static_cast<Window>(e.xclient.data.l[2]) != win)
                continue;
            const auto it = waiting.find(e.xclient.data.l[1]);
            if (it == waiting.end()) continue;
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - it->second).count();
            if (ms > longest) longest = ms;
            waiting.erase(it);
        }
    }
    for (const auto& [id, sent] : waiting) {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        if (ms > longest) longest = ms;
    }
    std::printf("%.0f %ld\n", longest, next - 1);
    XCloseDisplay(dpy);
    return 0;
}
