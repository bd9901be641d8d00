// Timers of the server clock. A timer is an absolute 32-bit value of `now`
// (milliseconds). `now` wraps every 49.7 days, and the master time can put
// it anywhere, so timers are compared only through these helpers, by the
// signed difference of the two values, never with a bare `<`: a comparison
// is right whenever the two values lie less than 2^31 ms (24.8 days) apart.
// A timer of 0 is off; timer_after never yields 0.
// No state: any thread may use them.
#pragma once

#include <cstdint>

// a - b as a signed distance on the wrapping clock.
constexpr int32_t clock_diff(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b);
}

// A deadline that fires once now has passed it. Off (0) never fires.
constexpr bool timer_expired(uint32_t deadline, uint32_t now) {
    return deadline != 0 && clock_diff(now, deadline) > 0;
}

// The next time of a periodic or paused task: due once now has passed it.
// Off (0) is due at once.
constexpr bool timer_due(uint32_t next, uint32_t now) {
    return next == 0 || clock_diff(now, next) > 0;
}

// A pause set at most `longest` ms ahead of the clock: over once now has
// passed it, and also when it lies further ahead than it can have been set.
// That only happens when the clock has jumped (the first master time
// replaces the startup clock, which may move now anywhere); a pause set
// before the jump is then over, as it would have been without it.
// Off (0) is over at once.
constexpr bool timer_pause_over(uint32_t next, uint32_t now, uint32_t longest) {
    return timer_due(next, now) || clock_diff(next, now) > static_cast<int64_t>(longest);
}

// A "not before" time: reached once now is at it or past it. Off (0) is
// reached at once.
constexpr bool timer_reached(uint32_t not_before, uint32_t now) {
    return not_before == 0 || clock_diff(now, not_before) >= 0;
}

// The earlier of two timers; an off one (0) gives way to the other.
constexpr uint32_t timer_earliest(uint32_t a, uint32_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return clock_diff(a, b) <= 0 ? a : b;
}

// The timer value delay ms after now; a sum that lands on 0 (off) is moved
// to 1.
constexpr uint32_t timer_after(uint32_t now, uint32_t delay) {
    uint32_t at = now + delay;
    return at == 0 ? 1u : at;
}

// The timer moved by `jump` ms, for a clock that has jumped by as much (a
// later master time): it keeps its distance from now. Off (0) stays off; a
// moved one that lands on 0 is moved to 1.
constexpr uint32_t timer_shift(uint32_t timer, int32_t jump) {
    if (timer == 0) return 0;
    uint32_t at = timer + static_cast<uint32_t>(jump);
    return at == 0 ? 1u : at;
}
