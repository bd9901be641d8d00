// Packet framing, padding and the Blowfish transport of a session.
#include <cstring>

#include "client/client_session.h"
#include "core/log.h"
#include "status/status.h"

namespace {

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

// Moves the raw bytes over to the assembled side: whole blocks deciphered
// once established, everything as it is before.
const uint8_t* assemble_raw(ClientSession* session) {
    if (session->state == STATE_ESTABLISHED) {
        if (session->receive_count < PACKET_BLOCK) return nullptr;
        // Never more than the assembled buffer has room for; the rest waits.
        uint32_t room = SESSION_BUFFER_SIZE - session->assembled_count;
        uint32_t take = session->receive_count < room ? session->receive_count : room;
        uint32_t done = blowfish_decrypt_buffer(&session->receive_cipher,
                                                session->assembled + session->assembled_count,
                                                session->receive_buffer, take);
        session->assembled_count += done;
        session->receive_count -= done;
        memmove(session->receive_buffer, session->receive_buffer + done, session->receive_count);
    } else {
        memcpy(session->assembled + session->assembled_count, session->receive_buffer,
               session->receive_count);
        session->assembled_count += session->receive_count;
        session->receive_count = 0;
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
    uint8_t* out = session->send_buffer;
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
    uint32_t room = SESSION_BUFFER_SIZE - session->receive_count;
    int got = net_recv(session->socket, session->receive_buffer + session->receive_count, room);
    if (got == NET_WOULD_BLOCK) return nullptr;
    if (got <= 0) {
        if (session->list) status_client_gone(session);
        session_close(session);
        return nullptr;
    }
    session->heard_from = true;
    return session_absorb(session, static_cast<uint32_t>(got));
}

const uint8_t* session_absorb(ClientSession* session, uint32_t n) {
    // Enciphered packets are whole blocks, so the assembled count stays a
    // multiple of 8 and the deciphered blocks of a read that passes this
    // test still fit the buffer.
    if (session->assembled_count + n >= SESSION_BUFFER_SIZE) {
        log_message("Client: Buffer overflow, hack attempt?\n");
        session_close(session);
        return nullptr;
    }
    session->receive_count += n;
    return assemble_raw(session);
}

void session_reabsorb_after_binding(ClientSession* session) {
    // In the clear phase every byte went to the assembled side; what follows
    // the session key was enciphered by the client.
    memcpy(session->receive_buffer + session->receive_count, session->assembled,
           session->assembled_count);
    session->receive_count += session->assembled_count;
    session->assembled_count = 0;
    assemble_raw(session);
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
