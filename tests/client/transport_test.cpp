// Framing, padding and the enciphered transport of a session.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "client/client_session.h"
#include "core/server_context.h"
#include "crypto/crypto.h"
#include "sim/test_support.h"

namespace {

// Feeds hand-built bytes to a client session that has no peer and checks how the receive side
// splits, deciphers, bounds and refuses them. packet builds a valid head, enciphered turns it into
// wire bytes under this key, and feed passes them on in whatever pieces the test chooses. In the
// clear state a complete packet comes back as a pointer and the caller removes it; in the
// established state packets are handled inside the read, so the tests look at session fields and
// captured log lines instead.
const uint8_t kClientKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 11, 12, 13, 14, 15, 16, 17};

struct SessionDeleter {
    void operator()(ClientSession* s) const { session_free(s); }
};
using SessionPtr = std::unique_ptr<ClientSession, SessionDeleter>;

// A session without a socket: bytes are fed with session_absorb.
SessionPtr make_session(bool established) {
    SessionPtr s(session_create());
    s->state = established ? STATE_ESTABLISHED : STATE_WAIT_KEY_OFFER;
    blowfish_set_key(&s->receive_cipher, kClientKey, sizeof kClientKey);
    return s;
}

// Byte 0 is the check byte, byte 1 the id, bytes 2 and 3 the size with the low byte first: 288 is
// stored as 0x20 0x01. The size must be at least 4. The check byte covers id and size only, so a
// changed payload needs no new one, but a changed size does.
std::vector<uint8_t> packet(uint8_t id, uint16_t size) {
    std::vector<uint8_t> p(size, 0);
    p[1] = id;
    store16_le(p.data() + 2, size);
    p[0] = packet_check_byte(id, size);
    return p;
}

// Works on a copy, so the caller's clear packet stays as it was. The length should be a multiple
// of the 8-byte block. Tests join the results of separate calls into one stream, which works
// because no cipher state runs on from one packet to the next.
std::vector<uint8_t> enciphered(std::vector<uint8_t> p) {
    BlowfishContext c;
    blowfish_set_key(&c, kClientKey, sizeof kClientKey);
    blowfish_encrypt_buffer(&c, p.data(), p.data(), static_cast<uint32_t>(p.size()));
    return p;
}

// A non-null result points at a complete clear packet at the start of the session's own buffer.
// Null means that the packet is incomplete, was handled inside the call, or made the session
// close.
const uint8_t* feed(ClientSession* s, const uint8_t* bytes, size_t n) {
    return session_absorb(s, bytes, static_cast<uint32_t>(n));
}

}  // namespace

TEST(Framing, CheckByteAndPaddedSizes) {
    EXPECT_EQ(packet_check_byte(1, 288), 0xE0);
    EXPECT_EQ(packet_check_byte(6, 8), 0xFD);
    EXPECT_EQ(packet_check_byte(7, 240), 0x16);
    // Each pair is the size before and after padding. The result is the next multiple of 8 above
    // the input, (n / 8 + 1) * 8, so 7 gives 8 while 8 gains a full block and gives 16.
    const uint16_t cases[][2] = {{6, 8}, {8, 16}, {12, 16}, {236, 240}, {1030, 1032}, {7, 8}};
    for (const auto& c : cases) EXPECT_EQ(packet_padded_size(c[0]), c[1]) << c[0];
}

TEST(Framing, EncipheredBytesSplitAcrossReadsReassemble) {
    log_capture_start();
    SessionPtr s = make_session(true);
    s->won_id = 0xABC;
    s->user_id = 7;
    std::vector<uint8_t> wire = enciphered(packet(PKT_JOINED, 16));
    // 5 bytes: no whole block yet; 11 more: both blocks and the packet.
    EXPECT_EQ(feed(s.get(), wire.data(), 5), nullptr);
    EXPECT_EQ(s->assembled_count, 0u);
    EXPECT_EQ(s->receive_count, 5u);
    EXPECT_EQ(feed(s.get(), wire.data() + 5, 11), nullptr);
    EXPECT_EQ(s->assembled_count, 0u);
    EXPECT_EQ(s->receive_count, 0u);
    EXPECT_FALSE(s->closed);
    // 2748 is 0xABC in decimal: the line prints the ids set on the session, not anything from the
    // packet, whose payload is zero.
    EXPECT_EQ(log_capture_count("Player joined successfully with wonId: 2748 and userId: 7\n"), 1);
}

TEST(Framing, TwoEncipheredPacketsInOneReadAreBothDispatchedOnlyFirstChecked) {
    log_capture_start();
    SessionPtr s = make_session(true);
    std::vector<uint8_t> second = packet(PKT_CHECK, 8);
    second[0] ^= 0xFF;  // a wrong check byte on the second packet is not tested
    second[REPLY_STATUS_AT] = 1;
    std::vector<uint8_t> wire = enciphered(packet(PKT_JOINED, 16));
    std::vector<uint8_t> more = enciphered(second);
    wire.insert(wire.end(), more.begin(), more.end());
    wire.push_back(0x42);  // a partial block waits for the next read
    feed(s.get(), wire.data(), wire.size());
    EXPECT_FALSE(s->closed);
    EXPECT_EQ(log_capture_count("Player joined successfully with wonId: 0 and userId: 0\n"), 1);
    EXPECT_EQ(s->reply_status, 1u);  // the second one was stored
    EXPECT_EQ(s->assembled_count, 0u);
    EXPECT_EQ(s->receive_count, 1u);
}

TEST(Framing, JoinedFloodInOneReadIsLoggedOnce) {
    log_capture_start();
    SessionPtr s = make_session(true);
    s->won_id = 0xABC;
    s->user_id = 7;
    // As many 8-byte joined notices as one read can bring: every one is
    // handled, but the host's log hears of the player once, not 2559 times
    // a pass.
    std::vector<uint8_t> one = enciphered(packet(PKT_JOINED, 8));
    // With a bound of 20480 the loop stops at 2559 packets, 20472 bytes. One more would reach the
    // bound, and that closes the session.
    std::vector<uint8_t> wire;
    while (wire.size() + one.size() < SESSION_BUFFER_SIZE) wire.insert(wire.end(), one.begin(), one.end());
    for (int read = 0; read < 3; read++) {
        feed(s.get(), wire.data(), wire.size());
        EXPECT_FALSE(s->closed);
        EXPECT_EQ(s->assembled_count, 0u);
    }
    EXPECT_EQ(log_capture_count("Player joined successfully with wonId: 2748 and userId: 7\n"), 1);
    EXPECT_EQ(log_capture_lines().size(), 1u);
}

TEST(Framing, ClearPhaseHandsOverOnePacketPerRead) {
    SessionPtr s = make_session(false);
    std::vector<uint8_t> wire = packet(PKT_KEY_OFFER, 288);
    std::vector<uint8_t> second = packet(PKT_SESSION_KEY, 288);
    wire.insert(wire.end(), second.begin(), second.end());
    const uint8_t* first = feed(s.get(), wire.data(), wire.size());
    ASSERT_EQ(first, s->assembled);
    EXPECT_EQ(first[1], PKT_KEY_OFFER);
    EXPECT_EQ(session_remove_packet(s.get(), first), REMOVE_OK);
    // What is left is the whole second packet, moved up to the start, so a read of no bytes can
    // deliver it.
    EXPECT_EQ(s->assembled_count, 288u);
    // The second one is handed over by the next read.
    const uint8_t* next = feed(s.get(), nullptr, 0);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next[1], PKT_SESSION_KEY);
}

TEST(Framing, ClearPacketSplitInThreeReads) {
    SessionPtr s = make_session(false);
    std::vector<uint8_t> wire = packet(PKT_KEY_OFFER, 288);
    // 3 bytes end inside the size field, so even the length is unknown; 203 hold the head but not
    // the packet; the last 85 make 288.
    EXPECT_EQ(feed(s.get(), wire.data(), 3), nullptr);
    EXPECT_EQ(feed(s.get(), wire.data() + 3, 200), nullptr);
    EXPECT_EQ(feed(s.get(), wire.data() + 203, 85), s->assembled);
}

TEST(Framing, MalformedHeadsCloseTheSession) {
    struct Case {
        const char* what;
        bool established;
        uint16_t size_field;
        size_t length;
        bool good_check;
    };
    // Sizes 0 and 2 are smaller than the 4-byte head, and 12 is not a whole number of blocks. At
    // least the announced bytes are fed each time, so a refusal cannot be mistaken for waiting.
    const Case cases[] = {
        {"clear, wrong check byte", false, 288, 288, false},
        {"clear, size 2", false, 2, 8, true},
        {"clear, size 0", false, 0, 8, true},
        {"enciphered, wrong check byte", true, 8, 8, false},
        {"enciphered, size 12", true, 12, 16, true},
        {"enciphered, size 0", true, 0, 8, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(c.length, 0);
        bytes[1] = PKT_JOINED;
        store16_le(bytes.data() + 2, c.size_field);
        // The check byte is made for the bad size too, so in the size cases the size alone is at
        // fault. Flipping its lowest bit spoils it in the others.
        bytes[0] = packet_check_byte(PKT_JOINED, c.size_field) ^ (c.good_check ? 0 : 1);
        if (c.established) bytes = enciphered(bytes);
        SessionPtr s = make_session(c.established);
        EXPECT_EQ(feed(s.get(), bytes.data(), bytes.size()), nullptr) << c.what;
        EXPECT_TRUE(s->closed) << c.what;
    }
}

TEST(Framing, FloodIsClosedBeforeTheBufferFills) {
    log_capture_start();
    SessionPtr s = make_session(false);
    // A huge announced size is never complete; the data piles up.
    std::vector<uint8_t> head = packet(PKT_KEY_OFFER, 4);
    // 60000 is above the 20480 bound, so this packet can never be completed. The check byte from
    // packet was made for size 4 and has to be made again, or the head would be refused at once.
    store16_le(head.data() + 2, 60000);
    head[0] = packet_check_byte(PKT_KEY_OFFER, 60000 & 0xFFFF);
    feed(s.get(), head.data(), head.size());
    std::vector<uint8_t> junk(4096, 0x11);
    for (int i = 0; i < 4 && !s->closed; i++) feed(s.get(), junk.data(), junk.size());
    EXPECT_FALSE(s->closed);  // 4 + 16384 bytes held
    EXPECT_EQ(feed(s.get(), junk.data(), 4092), nullptr);  // reaches 20480
    EXPECT_TRUE(s->closed);
    EXPECT_EQ(log_capture_count("Client: Buffer overflow, hack attempt?\n"), 1);
}

TEST(Framing, EncipheredFloodIsClosedWhenTheNewBytesReachTheEnd) {
    log_capture_start();
    SessionPtr s = make_session(true);
    // A head that announces more than ever arrives, 20464 bytes held and 7
    // raw bytes waiting: 9 more stay below 20480 and fill the buffer exactly.
    std::vector<uint8_t> head = packet(PKT_CHECK, SESSION_BUFFER_SIZE - 16);
    // 0xFFF0 is 65520, a multiple of 8, so the size passes and the packet simply stays incomplete.
    store16_le(head.data() + 2, 0xFFF0);
    head[0] = packet_check_byte(PKT_CHECK, 0xFFF0);
    std::vector<uint8_t> wire = enciphered(head);
    EXPECT_EQ(feed(s.get(), wire.data(), wire.size()), nullptr);
    EXPECT_EQ(feed(s.get(), wire.data(), 7), nullptr);
    ASSERT_EQ(s->assembled_count, SESSION_BUFFER_SIZE - 16);
    ASSERT_EQ(s->receive_count, 7u);
    std::vector<uint8_t> bytes(9, 0);
    // The bound is compared with the assembled bytes plus the new ones, 20464 + 9 = 20473.
    // Counting the 7 waiting bytes as well would reach 20480 and close here. 7 + 9 then make two
    // blocks, which bring the assembled count to 20480.
    EXPECT_EQ(feed(s.get(), bytes.data(), bytes.size()), nullptr);
    EXPECT_FALSE(s->closed);
    EXPECT_EQ(s->assembled_count, SESSION_BUFFER_SIZE);
    EXPECT_EQ(s->receive_count, 0u);
    // Any further byte reaches 20480.
    EXPECT_EQ(feed(s.get(), bytes.data(), 1), nullptr);
    EXPECT_TRUE(s->closed);
    EXPECT_EQ(log_capture_count("Client: Buffer overflow, hack attempt?\n"), 1);
}

// A session holds what waits, not the bound: its assembled bytes grow for a
// large packet (in pieces, whole blocks deciphered as they come) and are
// given back once it is handled; small packets keep the first size.
TEST(Framing, AssembledBytesGrowAsTheyMustAndAreGivenBackOnceHandled) {
    log_capture_start();
    SessionPtr s = make_session(true);
    EXPECT_EQ(s->assembled_capacity, 0u);
    std::vector<uint8_t> wire = enciphered(packet(PKT_JOINED, 4000));
    // Five reads of 799 bytes give 3995, which is 499 blocks and 3 bytes: 3992 assembled and 3
    // waiting.
    for (size_t at = 0; at < 3995; at += 799) {
        EXPECT_EQ(feed(s.get(), wire.data() + at, 799), nullptr);
        EXPECT_GE(s->assembled_capacity, s->assembled_count);
        EXPECT_LE(s->assembled_capacity, SESSION_BUFFER_SIZE);
    }
    EXPECT_EQ(s->assembled_count, 3992u);
    EXPECT_EQ(s->receive_count, 3u);
    EXPECT_GE(s->assembled_capacity, 3992u);
    feed(s.get(), wire.data() + 3995, 5);
    EXPECT_EQ(log_capture_count("Player joined successfully with wonId: 0 and userId: 0\n"), 1);
    EXPECT_EQ(s->assembled_count, 0u);
    EXPECT_EQ(s->assembled, nullptr);
    EXPECT_EQ(s->assembled_capacity, 0u);
    wire = enciphered(packet(PKT_JOINED, 8));
    feed(s.get(), wire.data(), wire.size());
    EXPECT_EQ(s->assembled_capacity, ASSEMBLED_FIRST_SIZE);
    EXPECT_FALSE(s->closed);
}

TEST(Framing, UnknownEncipheredIdMarksClosedAndKeepsPacket) {
    log_capture_start();
    SessionPtr s = make_session(true);
    std::vector<uint8_t> wire = enciphered(packet(PKT_PATCH_INFO, 16));
    feed(s.get(), wire.data(), wire.size());
    EXPECT_TRUE(s->closed);
    EXPECT_EQ(s->assembled_count, 16u);
    EXPECT_EQ(log_capture_count("Client: Unknown encrypted packet\n"), 1);
}

TEST(Framing, RemovePacketCodes) {
    SessionPtr s = make_session(false);
    std::vector<uint8_t> head = packet(PKT_KEY_OFFER, 16);
    std::vector<uint8_t> held = head;
    held.resize(20);
    ASSERT_NE(feed(s.get(), held.data(), held.size()), nullptr);
    s->assembled_count = 12;
    EXPECT_EQ(session_remove_packet(s.get(), nullptr), REMOVE_NO_PACKET);
    EXPECT_EQ(session_remove_packet(s.get(), head.data()), REMOVE_SHORT_BUFFER);
    // Back to the true count, so that a mismatch is the only reason left to refuse.
    s->assembled_count = 20;
    std::vector<uint8_t> other_id = packet(PKT_SESSION_KEY, 16);
    EXPECT_EQ(session_remove_packet(s.get(), other_id.data()), REMOVE_ID_MISMATCH);
    std::vector<uint8_t> other_size = packet(PKT_KEY_OFFER, 8);
    EXPECT_EQ(session_remove_packet(s.get(), other_size.data()), REMOVE_SIZE_MISMATCH);
    // Marks the first byte after the packet. Removing 16 of 20 bytes must leave 4, with this one
    // at index 0.
    s->assembled[16] = 0x77;
    EXPECT_EQ(session_remove_packet(s.get(), s->assembled), REMOVE_OK);
    EXPECT_EQ(s->assembled_count, 4u);
    EXPECT_EQ(s->assembled[0], 0x77);
}

TEST(Framing, CloseTwiceClosesTheSocketOnce) {
    SessionPtr s = make_session(false);
    int error = 0;
    s->socket = tcp_listen(0, 1, &error);
    ASSERT_NE(s->socket, INVALID_SOCKET_HANDLE);
    session_close(s.get());
    EXPECT_TRUE(s->closed);
    // The first close resets the handle, so the second finds nothing to close. Closing the old
    // handle again could hit an unrelated socket that has since received the same number.
    EXPECT_EQ(s->socket, INVALID_SOCKET_HANDLE);
    session_close(s.get());
    EXPECT_EQ(s->socket, INVALID_SOCKET_HANDLE);
}
