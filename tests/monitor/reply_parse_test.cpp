// The pure parts of the rcon link and the sv_contact advertisement: reply
// completion, the address and text tests, the challenge, variable and
// contact-value texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/text_scan.h"
#include "monitor/game_server.h"

namespace {
int64_t find(const std::string& bytes) {
    return find_reply(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
const std::string P(4, '\xFF');
const std::string Z(1, '\0');
}  // namespace

TEST(FindReply, NeedsPrefixAndFinalZero) {
    EXPECT_EQ(find(P + "lhello\n" + Z + Z), 4);
    EXPECT_EQ(find(P + "lhello\n"), -1);              // last byte not 0x00: not complete
    EXPECT_EQ(find("lhello\n" + Z), -1);              // no prefix
    EXPECT_EQ(find(""), -1);
    EXPECT_EQ(find(Z + Z + Z), -1);
    // Two datagrams: the text after the last prefix.
    std::string two = P + "lone" + Z + Z + P + "ltwo" + Z + Z;
    EXPECT_EQ(find(two), static_cast<int64_t>(P.size() + 6 + P.size()));
}

TEST(DottedIpv4, CountsDigitGroupsAndDots) {
    struct Case { const char* text; bool dotted; };
    const Case cases[] = {
        {"10.0.0.1", true},         {"192.168.100.200", true}, {"123.123.123.1234", true},
        {"a1.b2.c3.d4", true},      {"1.2.3", false},           {"1.2.3.4.5", false},
        {"localhost", false},       {"", false},                {"1234.123.123.1234", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_dotted_ipv4(c.text), c.dotted) << c.text;
}

TEST(PlainText, ControlBytesAreTrashHighBytesPass) {
    EXPECT_TRUE(is_plain_text("lhello\tworld\r\n"));
    EXPECT_TRUE(is_plain_text("l# 1 \"\xC3\xA9t\xE9\xFF\" 2 3\n"));
    EXPECT_FALSE(is_plain_text("lbad\x01text"));
    EXPECT_FALSE(is_plain_text("l\x1b[31m"));
}

TEST(ChallengeReply, ThreeWordsWithWrappingNumber) {
    uint32_t id = 0;
    EXPECT_TRUE(parse_challenge_reply("challenge rcon 123456789\n", &id));
    EXPECT_EQ(id, 123456789u);
    EXPECT_TRUE(parse_challenge_reply("challenge rcon 4294967297\n", &id));
    EXPECT_EQ(id, 1u);
    EXPECT_FALSE(parse_challenge_reply("challenge rcon\n", &id));
    EXPECT_FALSE(parse_challenge_reply("challenge rcon x12\n", &id));
    EXPECT_FALSE(parse_challenge_reply("", &id));
}

TEST(CvarReply, NameAndValueInQuotes) {
    char name[256], value[384];
    value[0] = '\0';
    EXPECT_EQ(parse_cvar_reply("l\"sv_contact\" is \"admin@x\"\n", name, value), 2);
    EXPECT_STREQ(name, "sv_contact");
    EXPECT_STREQ(value, "admin@x");
    value[0] = '\0';
    // Like scanf, the quote run swallows both quotes of an empty value and
    // the value reads as the line end, which the advertisement treats as empty.
    EXPECT_EQ(parse_cvar_reply("l\"sv_contact\" is \"\"\n", name, value), 2);
    EXPECT_STREQ(value, "\n");
    value[0] = '\0';
    EXPECT_EQ(parse_cvar_reply("l\"sv_contact\" is \"\"", name, value), 1);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(parse_cvar_reply("lUnknown command: sv_contact\n", name, value), 0);
    std::string long_value(400, 'v');
    EXPECT_EQ(parse_cvar_reply(("l\"sv_contact\" is \"" + long_value + "\"").c_str(), name, value), 2);
    EXPECT_EQ(std::string(value).size(), 383u);  // cut at the buffer, then refused as too long
}

TEST(ContactValue, MarkersReplacedAdminTextKept) {
    struct Case { std::string current; bool ok; std::string written; };
    const std::string m = "{KORVANE REQ}{1.2.3.4}";
    const Case cases[] = {
        {"", true, "\"" + m + "\""},
        {"abc", true, "\"" + m + "\""},  // under 4 characters: treated as empty
        {"mail me ", true, "\"mail me " + m + "\""},
        {"mail me {KORVANE REQ}{9.9.9.9}", true, "\"mail me " + m + "\""},
        {"a{KORVANE REQ}{1.1.1.1}b{KORVANE REQ}{2.2.2.2}c", true, "\"abc" + m + "\""},
        {"text{KORVANE", true, "\"text{KORVANE" + m + "\""},  // nothing after the prefix
        {"x {KORVANE REQ} rest", false, ""},                    // only one closing brace
        {std::string(383, 'a'), false, ""},
        {std::string(382, 'a'), true, "\"" + std::string(382, 'a') + m + "\""},
        // The value travels in an rcon command: a line break or a semicolon
        // in what the game server (or a sender posing as it) reported must
        // not end the command and start another.
        {"mail me\nrcon_password x\r\n", true, "\"mail mercon_password x" + m + "\""},
        {"mail me;quit", true, "\"mail mequit" + m + "\""},
        {"\n\r\n;\n", true, "\"" + m + "\""},  // under 4 characters once stripped
    };
    for (const Case& c : cases) {
        char out[512] = "";
        EXPECT_EQ(build_contact_value(c.current.c_str(), "1.2.3.4", out), c.ok) << c.current;
        if (c.ok) {
            EXPECT_EQ(std::string(out), c.written) << c.current;
        }
    }
}

TEST(ReplyAssembly, PrintPiecesJoinedInOrder) {
    auto game = std::make_unique<GameServer>();
    auto add = [&](const std::string& d) {
        return reply_append(game.get(), reinterpret_cast<const uint8_t*>(d.data()), d.size());
    };
    reply_clear(game.get());
    ASSERT_TRUE(add(P + "lfirst line\nsecond " + Z + Z));
    ASSERT_TRUE(add(P + "lhalf\nthird\n" + Z + Z));
    ASSERT_STREQ(reply_complete(game.get()), "lfirst line\nsecond half\nthird\n");

    // A single datagram reads as it always did.
    reply_clear(game.get());
    ASSERT_TRUE(add(P + "lone\n" + Z + Z));
    EXPECT_STREQ(reply_complete(game.get()), "lone\n");
    // Only a datagram's start marks a reply: a second prefix inside one (a
    // player's name may hold the bytes) is text.
    reply_clear(game.get());
    ASSERT_TRUE(add(P + "lold\n" + P + "lnew\n" + Z + Z));
    EXPECT_STREQ(reply_complete(game.get()), ("lold\n" + P + "lnew\n").c_str());
    reply_clear(game.get());
    ASSERT_TRUE(add(P + "lone\n" + Z + Z));
    ASSERT_TRUE(add(P + "lin \"" + P + "x\" two\n" + Z + Z));
    EXPECT_STREQ(reply_complete(game.get()), ("lone\nin \"" + P + "x\" two\n").c_str());
    // A datagram that does not begin with the prefix marks no reply.
    reply_clear(game.get());
    ASSERT_TRUE(add("x" + P + "lnot a reply\n" + Z));
    EXPECT_EQ(reply_complete(game.get()), nullptr);
    // Not complete while the last byte received is not 0x00.
    ASSERT_TRUE(add(P + "ltwo"));
    EXPECT_EQ(reply_complete(game.get()), nullptr);

    // A reply that is no print reply is the text after the last prefix.
    reply_clear(game.get());
    ASSERT_TRUE(add(P + "lstale\n" + Z + Z));
    ASSERT_TRUE(add(P + "9Bad challenge.\n" + Z));
    EXPECT_STREQ(reply_complete(game.get()), "9Bad challenge.\n");

    // What does not fit the 8192-byte buffer is refused whole.
    reply_clear(game.get());
    ASSERT_TRUE(add(P + "l" + std::string(8000, 'a') + Z + Z));
    EXPECT_FALSE(add(P + "l" + std::string(200, 'b') + Z + Z));
    EXPECT_EQ(game->reply_length, 8007u);
}
