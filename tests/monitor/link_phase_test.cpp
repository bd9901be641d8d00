// The game link's state machine, event by event: the phase each sequence
// ends in, what the link reads as (up, accepted, what the page shows), what
// the monitor's next turn sends (a login or the queue's next command), and
// the lines the transitions log. No socket: the transitions alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "monitor/game_server.h"
#include "sim/test_support.h"

namespace {

// Replays hand-written event lists against a GameServer and checks the state they leave behind.
// Each Event stands for one link_* transition; apply() makes the call, and operator+ joins lists
// so that longer histories can be built from LOGIN. The first test runs a table with a new record
// per row and compares phase, flags, page state, next send and log. The second keeps one record
// through two failed logins and a good one, moving the clock by hand to check times. The
// transitions read the time through game->now, so it must be set before any event is applied.
enum Event {
    LOGIN_DUE,
    LOGIN_SENT,
    CHALLENGE_GOT,
    CHALLENGE_UNREADABLE,
    CHALLENGE_LOST,
    REPLY_GOT,
    REPLY_LOST,
    TIMED_OUT,
    NOT_PRINT,
    COMMAND_REFUSED,
    LOGIN_REFUSED,
    LOGIN_ACCEPTED,
    LOGIN_LOST,
    LOGIN_FAILED,
};

// Calls exactly one transition and checks no order, so a list is only meaningful if the monitor
// could produce it. There is no default branch: an Event added without its case here would
// silently do nothing.
void apply(GameServer* game, Event e) {
    switch (e) {
        case LOGIN_DUE: link_login_due(game); break;
        case LOGIN_SENT: link_login_sent(game); break;
        case CHALLENGE_GOT: link_challenge_got(game); break;
        case CHALLENGE_UNREADABLE: link_challenge_unreadable(game); break;
        case CHALLENGE_LOST: link_challenge_lost(game); break;
        case REPLY_GOT: link_reply_got(game); break;
        case REPLY_LOST: link_reply_lost(game); break;
        case TIMED_OUT: link_timed_out(game); break;
        case NOT_PRINT: link_not_print(game); break;
        // Serves both a refused ordinary command and a refused password command inside a login; in
        // the second case the lists follow it with LOGIN_REFUSED and LOGIN_FAILED.
        case COMMAND_REFUSED: link_command_refused(game); break;
        case LOGIN_REFUSED: link_login_refused(game); break;
        case LOGIN_ACCEPTED: link_login_accepted(game); break;
        case LOGIN_LOST: link_login_lost(game); break;
        // Closes a failed login, and the phase it leaves depends on what came before:
        // PHASE_REFUSED after LOGIN_REFUSED, PHASE_NO_ANSWER after CHALLENGE_LOST, and
        // PHASE_LOGGED_OUT when nothing was sent after LOGIN_DUE.
        case LOGIN_FAILED: link_login_failed(game); break;
    }
}

// A fresh login that is accepted, as the monitor's turn runs it.
const std::vector<Event> LOGIN = {LOGIN_DUE, LOGIN_SENT, CHALLENGE_GOT, REPLY_GOT, LOGIN_ACCEPTED};

// The left list is taken by value, so appending to it leaves the shared LOGIN constant unchanged.
// A braced list cannot be an operand of +, which is why the rows spell out
// std::vector<Event>{...}.
std::vector<Event> operator+(std::vector<Event> a, const std::vector<Event>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(LinkPhase, EventSequencesTable) {
    struct Case {
        const char* what;
        // Applied in order to a new record; an empty list checks the record's initial state.
        std::vector<Event> events;
        uint8_t phase;
        // Not simply "a challenge arrived": after CHALLENGE_GOT it is true in a first login but
        // still false in a confirming one.
        bool up;
        // Independent of up: after a time-out or an unconfirmed refusal the link is down while the
        // acceptance still stands.
        bool accepted;
        uint8_t shown;
        bool sends_login;    // the next turn sends a challenge request, not a command
        const char* logged;  // the whole log of the sequence
    };
    // Losing replies does not by itself give the command up; TIMED_OUT is a separate event that
    // the rows add after these eight.
    const std::vector<Event> lost_8 = {REPLY_LOST, REPLY_LOST, REPLY_LOST, REPLY_LOST,
                                       REPLY_LOST, REPLY_LOST, REPLY_LOST, REPLY_LOST};
    // The rows on refusals show why the phase must remember an earlier acceptance. After LOGIN,
    // one COMMAND_REFUSED leaves accepted true and asks for a login. If that login succeeds, the
    // log still holds a single acceptance line; if it is refused too, accepted becomes false and
    // the bad password line appears. After TIMED_OUT the next LOGIN_DUE ends the acceptance, so a
    // successful login logs a second line.
    const Case cases[] = {
        {"nothing yet", {}, PHASE_LOGGED_OUT, false, false, LINK_STARTING, true, ""},
        {"logged in", LOGIN, PHASE_LOGGED_IN, true, true, LINK_LOGGED_IN, false,
         "Game: Rcon password accepted\n"},
        {"challenge awaited: no acceptance, the page keeps its state",
         {LOGIN_DUE, LOGIN_SENT}, PHASE_AWAITING_CHALLENGE, false, false, LINK_STARTING, true, ""},
        {"challenge got, password not yet answered", {LOGIN_DUE, LOGIN_SENT, CHALLENGE_GOT},
         PHASE_CHECKING_PASSWORD, true, false, LINK_STARTING, true, ""},
        {"one attempt lost: the acceptance stands, the next attempt finds out",
         LOGIN + std::vector<Event>{REPLY_LOST}, PHASE_REPLY_LOST, false, true, LINK_LOGGED_IN,
         true, "Game: Rcon password accepted\n"},
        {"an attempt lost, the next answered", LOGIN + std::vector<Event>{REPLY_LOST, REPLY_GOT},
         PHASE_LOGGED_IN, true, true, LINK_LOGGED_IN, false, "Game: Rcon password accepted\n"},
        {"every attempt lost: shown as no answer, accepted until the next turn",
         LOGIN + lost_8 + std::vector<Event>{TIMED_OUT}, PHASE_TIMED_OUT, false, true,
         LINK_NO_ANSWER, true, "Game: Rcon password accepted\nGame: Rcon timed out\n"},
        {"timed out, then the next turn's login is due: the acceptance ends",
         LOGIN + lost_8 + std::vector<Event>{TIMED_OUT, LOGIN_DUE, LOGIN_SENT},
         PHASE_AWAITING_CHALLENGE, false, false, LINK_NO_ANSWER, true,
         "Game: Rcon password accepted\nGame: Rcon timed out\n"},
        {"timed out and logged in again: the acceptance is logged anew",
         LOGIN + lost_8 + std::vector<Event>{TIMED_OUT} + LOGIN, PHASE_LOGGED_IN, true, true,
         LINK_LOGGED_IN, false,
         "Game: Rcon password accepted\nGame: Rcon timed out\nGame: Rcon password accepted\n"},
        {"no console print: the acceptance ends at once, the page keeps its state",
         LOGIN + std::vector<Event>{NOT_PRINT}, PHASE_LOGGED_OUT, false, false, LINK_LOGGED_IN,
         true, "Game: Rcon password accepted\nGame: Error\n"},
        {"refused while logged in: enforcement stays on until a login confirms it",
         LOGIN + std::vector<Event>{COMMAND_REFUSED}, PHASE_REFUSAL_UNCONFIRMED, false, true,
         LINK_LOGGED_IN, true, "Game: Rcon password accepted\n"},
        {"the confirming login keeps the acceptance throughout",
         LOGIN + std::vector<Event>{COMMAND_REFUSED, LOGIN_DUE, LOGIN_SENT, CHALLENGE_GOT},
         PHASE_CONFIRMING, false, true, LINK_LOGGED_IN, true,
         "Game: Rcon password accepted\n"},
        {"the refusal unconfirmed: logged in again without a second acceptance line",
         LOGIN + std::vector<Event>{COMMAND_REFUSED} + LOGIN, PHASE_LOGGED_IN, true, true,
         LINK_LOGGED_IN, false, "Game: Rcon password accepted\n"},
        {"the refusal confirmed by the fresh login",
         LOGIN + std::vector<Event>{COMMAND_REFUSED, LOGIN_DUE, LOGIN_SENT, CHALLENGE_GOT,
                                    COMMAND_REFUSED, LOGIN_REFUSED, LOGIN_FAILED},
         PHASE_REFUSED, false, false, LINK_PASSWORD_REFUSED, true,
         "Game: Rcon password accepted\nGame: Error, bad rcon password [ip: 127.0.0.1] [port: "
         "27015]\n"},
        {"a refused first login, then the password fixed",
         {LOGIN_DUE, LOGIN_SENT, CHALLENGE_GOT, COMMAND_REFUSED, LOGIN_REFUSED, LOGIN_FAILED,
          LOGIN_DUE, LOGIN_SENT, CHALLENGE_GOT, REPLY_GOT, LOGIN_ACCEPTED},
         PHASE_LOGGED_IN, true, true, LINK_LOGGED_IN, false,
         "Game: Error, bad rcon password [ip: 127.0.0.1] [port: 27015]\n"
         "Game: Rcon password accepted\n"
         "Game: Rcon password accepted again [ip: 127.0.0.1] [port: 27015] [refusals: 1 in 0 "
         "minutes]\n"},
        {"no challenge", {LOGIN_DUE, LOGIN_SENT, CHALLENGE_LOST, LOGIN_FAILED}, PHASE_NO_ANSWER,
         false, false, LINK_NO_ANSWER, true, ""},
        {"an unreadable challenge: heard, and shown as no answer",
         {LOGIN_DUE, LOGIN_SENT, CHALLENGE_UNREADABLE}, PHASE_CHALLENGE_UNREADABLE, true, false,
         LINK_NO_ANSWER, true, ""},
        {"an unreadable challenge, then the turn's failure",
         {LOGIN_DUE, LOGIN_SENT, CHALLENGE_UNREADABLE, LOGIN_FAILED}, PHASE_NO_ANSWER, false,
         false, LINK_NO_ANSWER, true, ""},
        {"the password command unanswered during a login",
         {LOGIN_DUE, LOGIN_SENT, CHALLENGE_GOT, REPLY_LOST, TIMED_OUT, LOGIN_LOST, LOGIN_FAILED},
         PHASE_NO_ANSWER, false, false, LINK_NO_ANSWER, true, "Game: Rcon timed out\n"},
        {"a confirming login that hears nothing ends the acceptance",
         LOGIN + std::vector<Event>{COMMAND_REFUSED, LOGIN_DUE, LOGIN_SENT, CHALLENGE_LOST,
                                    LOGIN_FAILED},
         PHASE_NO_ANSWER, false, false, LINK_NO_ANSWER, true, "Game: Rcon password accepted\n"},
        {"a login that never went out (host unknown) ends an unconfirmed refusal's acceptance",
         LOGIN + std::vector<Event>{COMMAND_REFUSED, LOGIN_DUE, LOGIN_FAILED}, PHASE_LOGGED_OUT,
         false, false, LINK_LOGGED_IN, true, "Game: Rcon password accepted\n"},
    };
    // Stays at 50000 for the whole table, which is why the row with a refusal and a later
    // acceptance expects "1 in 0 minutes".
    std::atomic<uint32_t> now{50000};
    log_capture_start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new record per row keeps the phase, acceptance and refusal count of one row out of the
        // next.
        auto game = std::make_unique<GameServer>();
        game->now = &now;
        strcpy(game->host, "127.0.0.1");
        game->port = 27015;
        // The log is compared whole, so lines left from the previous row would fail this one.
        log_capture_clear();
        for (Event e : c.events) apply(game.get(), e);
        EXPECT_EQ(game->link_phase.load(), c.phase);
        EXPECT_EQ(game->link_up.load(), c.up);
        EXPECT_EQ(game->rcon_accepted.load(), c.accepted);
        EXPECT_EQ(game->link_state.load(), c.shown);
        // In this table a command may go next only in PHASE_LOGGED_IN; every other phase asks for
        // a login, even where accepted is still true.
        EXPECT_EQ(link_wants_login(game.get()), c.sends_login);
        // Equality, not a search, so an extra or repeated line fails as well as a missing one.
        EXPECT_EQ(log_capture_text(), c.logged);
    }
}

TEST(LinkPhase, ShownStateChangesOnlyWithWhatThePageShows) {
    // A login in progress keeps what the last one ended in, and its time:
    // a game server that stays silent is "no answer" since the first failure.
    std::atomic<uint32_t> now{50000};
    log_capture_start();
    auto game = std::make_unique<GameServer>();
    game->now = &now;
    for (Event e : {LOGIN_DUE, LOGIN_SENT, CHALLENGE_LOST, LOGIN_FAILED}) apply(game.get(), e);
    EXPECT_EQ(game->link_state_since.load(), 50000u);
    // The pause counts from the failure: 50000 + 10000.
    EXPECT_EQ(game->next_link_attempt, 60000u);
    // One millisecond past the end of the pause. apply() does not look at the pause, so the value
    // matters only for the times recorded from here on.
    now.store(60001);
    for (Event e : {LOGIN_DUE, LOGIN_SENT}) apply(game.get(), e);
    EXPECT_EQ(game->link_state.load(), LINK_NO_ANSWER);
    for (Event e : {CHALLENGE_LOST, LOGIN_FAILED}) apply(game.get(), e);
    // The second failure ends in the state already shown, so its start time stays at 50000, while
    // the next attempt moves on to 60001 + 10000 = 70001.
    EXPECT_EQ(game->link_state_since.load(), 50000u);
    EXPECT_EQ(game->next_link_attempt, 70001u);
    for (Event e : LOGIN) apply(game.get(), e);
    EXPECT_EQ(game->link_state.load(), LINK_LOGGED_IN);
    // The shown state really changed here, from no answer to logged in, so it takes the current
    // clock value.
    EXPECT_EQ(game->link_state_since.load(), 60001u);
}
