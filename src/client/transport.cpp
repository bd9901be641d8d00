// Packet framing, padding and the Blowfish transport of a session.
#include <cstring>
#include <new>

#include "client/client_session.h"
#include "core/activity.h"
#include "core/log.h"
#include "monitor/game_link.h"

namespace {

static_assert(DECISION_NAME_SIZE == PLAYER_NAME_SIZE, "a decision holds a roster name whole");

// A bound client closed its connection: the page lists it among the decisions.
void record_client_gone(const ClientSession* session) {
    if (!session->game) return;
    char name[PLAYER_NAME_SIZE];
    if (!user_name(session->game, session->user_id, session->won_id, name)) name[0] = '\0';
    status_decision(session->game, DECISION_CLIENT_GONE, name, session->user_id, session->won_id, 0,
                    nullptr);
}

// A read lands here and a send is built here: neither outlives its call, so
// one buffer per thread that runs sessions (the main thread) serves them all.
// A plain pointer: a thread-local object with a destructor would keep the
// library loaded for as long as the thread lives (the host's main thread
// never ends), so that a self-update's new module could never be loaded.
// The server frees it before initialize returns (session_release_scratch).
thread_local uint8_t* t_scratch = nullptr;

uint8_t* scratch() {
    if (!t_scratch) t_scratch = new (std::nothrow) uint8_t[SESSION_BUFFER_SIZE];
    return t_scratch;
}

}  // namespace

void session_release_scratch() {
    if (!t_scratch) return;
    // It held deciphered traffic.
    secure_wipe(t_scratch, SESSION_BUFFER_SIZE);
    delete[] t_scratch;
    t_scratch = nullptr;
}

namespace {

// Room for `need` assembled bytes (at most SESSION_BUFFER_SIZE): the buffer
// doubles from its first size. The old one is wiped: it held deciphered traffic.
bool reserve_assembled(ClientSession* session, uint32_t need) {
    if (need <= session->assembled_capacity) return true;
    if (need > SESSION_BUFFER_SIZE) return false;
    uint32_t capacity =
        session->assembled_capacity ? session->assembled_capacity : ASSEMBLED_FIRST_SIZE;
    while (capacity < need) capacity *= 2;
    if (capacity > SESSION_BUFFER_SIZE) capacity = SESSION_BUFFER_SIZE;
    uint8_t* grown = new (std::nothrow) uint8_t[capacity];
    if (!grown) return false;
    if (session->assembled) {
        memcpy(grown, session->assembled, session->assembled_count);
        secure_wipe(session->assembled, session->assembled_capacity);
        delete[] session->assembled;
    }
    session->assembled = grown;
    session->assembled_capacity = capacity;
    return true;
}

// Checks the head packet once per receive, then hands it over (clear phase)
// or dispatches every complete packet (enciphered phase).
const uint8_t* process_assembled(ClientSession* session) {
    if (session->assembled_count < PACKET_HEADER_SIZE) return nullptr;
    PacketHeader head;
    packet_header_parse(session->assembled, session->assembled_count, &head);
    if (head.check != packet_check_byte(head.id, head.size)) {
        session_close(session);
        return nullptr;
    }
    const bool established = session->state == STATE_ESTABLISHED;
    while (!session->closed && session->assembled_count >= PACKET_HEADER_SIZE) {
        packet_header_parse(session->assembled, session->assembled_count, &head);
        // A size that cannot frame a packet would stall the stream or make
        // removal read outside it.
        if (head.size < PACKET_HEADER_SIZE || (established && head.size % PACKET_BLOCK != 0)) {
            session_close(session);
            return nullptr;
        }
        if (head.size > session->assembled_count) return nullptr;
        if (!established) return session->assembled;
        uint32_t before = session->assembled_count;
        session_dispatch(session, session->assembled);
        if (session->assembled_count == before) break;  // not removed: it stays at the head
    }
    return nullptr;
}

// Moves n new raw bytes over to the assembled side: whole blocks
// deciphered once established (a part block waits in the tail), everything
// as it is before. The caller has checked that they fit the bound.
const uint8_t* assemble_raw(ClientSession* session, const uint8_t* bytes, uint32_t n) {
    if (session->state == STATE_ESTABLISHED) {
        uint32_t tail = session->receive_count;
        const uint32_t whole = (tail + n) / PACKET_BLOCK * PACKET_BLOCK;
        if (whole == 0) {
            if (n > 0) memcpy(session->receive_tail + tail, bytes, n);
            session->receive_count += n;
            return nullptr;
        }
        if (!reserve_assembled(session, session->assembled_count + whole)) {
            session_close(session);
            return nullptr;
        }
        uint8_t* out = session->assembled + session->assembled_count;
        // The tail's block first, completed from the new bytes.
        uint32_t used = 0;
        if (tail > 0) {
            uint8_t block[PACKET_BLOCK];
            memcpy(block, session->receive_tail, tail);
            used = PACKET_BLOCK - tail;
            memcpy(block + tail, bytes, used);
            blowfish_decrypt_buffer(&session->receive_cipher, out, block, PACKET_BLOCK);
            secure_wipe(block, sizeof block);
            out += PACKET_BLOCK;
        }
        const uint32_t rest = whole - (tail > 0 ? PACKET_BLOCK : 0);
        blowfish_decrypt_buffer(&session->receive_cipher, out, bytes + used, rest);
        session->assembled_count += whole;
        session->receive_count = tail + n - whole;
        if (session->receive_count > 0)
            memcpy(session->receive_tail, bytes + used + rest, session->receive_count);
    } else if (n > 0) {
        if (!reserve_assembled(session, session->assembled_count + n)) {
            session_close(session);
            return nullptr;
        }
        memcpy(session->assembled + session->assembled_count, bytes, n);
        session->assembled_count += n;
    }
    return process_assembled(session);
}

}  // namespace

uint8_t packet_check_byte(uint8_t id, uint16_t size) {
    uint8_t not_id = static_cast<uint8_t>(~id);
    return static_cast<uint8_t>(~static_cast<uint8_t>(not_id + (size & 0xFF) + 1));
}

bool packet_header_parse(const uint8_t* bytes, size_t n, PacketHeader* out) {
    if (n < PACKET_HEADER_SIZE) return false;
    out->check = bytes[0];
    out->id = bytes[1];
    out->size = load16_le(bytes + 2);
    return true;
}

uint16_t packet_padded_size(uint16_t size) {
    return static_cast<uint16_t>((size & ~(PACKET_BLOCK - 1)) + PACKET_BLOCK);
}

void session_send(ClientSession* session, const uint8_t* packet) {
    // A closed socket has nothing to send on; the session is gone already.
    if (session->socket == INVALID_SOCKET_HANDLE) return;
    uint8_t id = packet[1];
    uint16_t size = load16_le(packet + 2);
    if (size < PACKET_HEADER_SIZE || size > SESSION_BUFFER_SIZE - PACKET_BLOCK) return;
    uint8_t* out = scratch();
    if (!out) {
        log_message("Client: Send socket error\n");
        session_close(session);
        return;
    }
    memcpy(out, packet, size);
    if (session->state == STATE_ESTABLISHED) {
        uint16_t padded = packet_padded_size(size);
        memset(out + size, 0, padded - size);
        size = padded;
        store16_le(out + 2, size);
        out[0] = packet_check_byte(id, size);
        blowfish_encrypt_buffer(&session->send_cipher, out, out, size);
    } else {
        out[0] = packet_check_byte(id, size);
    }
    int sent = net_send(session->socket, out, size);
    if (sent != static_cast<int>(size)) {
        log_message("Client: Send socket error\n");
        session_close(session);
    }
}

const uint8_t* session_receive(ClientSession* session) {
    if (session->socket == INVALID_SOCKET_HANDLE) return nullptr;
    uint8_t* in = scratch();
    if (!in) {
        session_close(session);
        return nullptr;
    }
    // As much as the session may still hold: one more byte closes it.
    const uint32_t held = session->assembled_count + session->receive_count;
    const uint32_t room = held < SESSION_BUFFER_SIZE ? SESSION_BUFFER_SIZE - held : 1;
    int got = net_recv(session->socket, in, room);
    if (got == NET_WOULD_BLOCK) return nullptr;
    if (got <= 0) {
        if (session->list) record_client_gone(session);
        session_close(session);
        return nullptr;
    }
    return session_absorb(session, in, static_cast<uint32_t>(got));
}

const uint8_t* session_absorb(ClientSession* session, const uint8_t* bytes, uint32_t n) {
    // Enciphered packets are whole blocks, so the assembled count stays a
    // multiple of 8 and the deciphered blocks of a read that passes this
    // test still fit the bound.
    if (session->assembled_count + n >= SESSION_BUFFER_SIZE) {
        log_message("Client: Buffer overflow, hack attempt?\n");
        session_close(session);
        return nullptr;
    }
    const uint8_t* packet = assemble_raw(session, bytes, n);
    if (session->assembled_count == 0 && session->assembled_capacity > ASSEMBLED_KEEP_SIZE)
        session_release_assembled(session);
    return packet;
}

void session_release_assembled(ClientSession* session) {
    if (!session->assembled) return;
    secure_wipe(session->assembled, session->assembled_capacity);
    delete[] session->assembled;
    session->assembled = nullptr;
    session->assembled_capacity = 0;
    session->assembled_count = 0;
}

void session_reabsorb_after_binding(ClientSession* session) {
    // In the clear phase every byte went to the assembled side; what follows
    // the session key was enciphered by the client.
    const uint32_t n = session->assembled_count;
    if (n == 0) return;
    uint8_t* raw = scratch();
    if (!raw) {
        session_close(session);
        return;
    }
    memcpy(raw, session->assembled, n);
    session->assembled_count = 0;
    assemble_raw(session, raw, n);
}

RemoveResult session_remove_packet(ClientSession* session, const uint8_t* packet) {
    if (!packet) return REMOVE_NO_PACKET;
    PacketHeader given, head;
    packet_header_parse(packet, PACKET_HEADER_SIZE, &given);
    if (!packet_header_parse(session->assembled, session->assembled_count, &head) ||
        session->assembled_count < given.size) {
        return REMOVE_SHORT_BUFFER;
    }
    if (head.id != given.id) return REMOVE_ID_MISMATCH;
    if (head.size != given.size) return REMOVE_SIZE_MISMATCH;
    session->assembled_count -= given.size;
    memmove(session->assembled, session->assembled + given.size, session->assembled_count);
    return REMOVE_OK;
}

void session_dispatch(ClientSession* session, const uint8_t* packet) {
    PacketHeader head;
    packet_header_parse(packet, PACKET_HEADER_SIZE, &head);
    switch (head.id) {
        case PKT_JOINED:
            if (!session->joined_logged) {
                session->joined_logged = true;
                // Decimal, as every other line that names the ids.
                log_message("Player joined successfully with wonId: %u and userId: %d\n",
                            session->won_id, static_cast<int>(session->user_id));
            }
            break;
        case PKT_CHECK:
            store_check_reply(session, packet);
            break;
        default:
            log_message("Client: Unknown encrypted packet\n");
            // Only marked: its game closes the socket when it removes it.
            session_mark_closed(session);
            return;
    }
    if (session_remove_packet(session, packet) != REMOVE_OK) {
        log_message("Client: Error removing packet\n");
    }
}
