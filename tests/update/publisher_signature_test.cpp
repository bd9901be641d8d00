// The publisher's Ed25519 signatures: the reference vectors, every kind of
// tampering and malformed input, data up to a whole 4 MiB module, the signed
// message of a download (context, header as received, data) and the check
// of the built-in key.
#include "update/publisher_signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/update_server_double.h"
#include "update/updater.h"

namespace {

// Two hex digits make one byte, so "af82" gives 0xaf, 0x82. A lone last digit is dropped and ""
// gives an empty string. The result may hold zero bytes, so callers go by its size, not by a
// terminator.
std::string from_hex(const char* hex) {
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// A view into s, not a copy: it is good only while s lives and is not changed.
const uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// The verifier takes bare pointers for key and signature, so their sizes are checked here first; a
// wrong size counts as refused instead of being read past its end. The null prefix of length 0
// means data alone is the signed message, as the reference vectors need.
bool verifies(const std::string& key, const std::string& signature, const std::string& data) {
    if (key.size() != 32 || signature.size() != 64) return false;
    return ed25519_signature_valid(bytes(key), bytes(signature), nullptr, 0, bytes(data),
                                   data.size());
}

// Copies exactly 32 bytes of each without checking, so both strings must be at least that long.
// The other members of the result stay zero.
TestPublisher publisher_of(const std::string& secret, const std::string& key) {
    TestPublisher p{};
    memcpy(p.secret, secret.data(), 32);
    memcpy(p.public_key, key.data(), 32);
    return p;
}

// All fields but name are hex text, decoded by from_hex at each use. The signature is R, 32 bytes,
// followed by S, 32 bytes.
struct Vector {
    const char* name;
    const char* secret;
    const char* key;
    const char* message;
    const char* signature;
};

// The test vectors of RFC 8032, section 7.1.
const Vector kVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f"
     "77b1e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b27"
     "0b20329d658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1"
     "998bd177e93a7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa6"
     "2100ab5d1a36553e06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96"
     "bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b"
     "74ef5c53f1d8ac70bdcb7ed185ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17b"
     "a70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bd"
     "e1a9187ebb6092cf67bf2b13fd65f27088d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63b"
     "cbcc2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d2"
     "38f5555a7a569d80c3414a8d0859dc65a46128bab27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d"
     "83d1255dc51addd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9"
     "af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb751fb73e666c6c655ade8297297d07ad1ba5e43f1bca3"
     "2301651339e22904cc8c42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8ca61783a"
     "acec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34dff7310fdc82aebfd904b01e1dc54b2927094b"
     "2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649"
     "de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e488acba6b965610b5480109c8b17b"
     "80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504cc"
     "c493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346"
     "f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d9"
     "0d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380db2eaaa707b4c"
     "4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8cac60c905c"
     "15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436"
     "d94b5e8fcd4f681e30a6ac00a9704a188a03"},
};

// S + L, little-endian, for a 32-byte S below L (the sum stays below 2^256).
std::string add_group_order(const std::string& s) {
    // The order of the base point, 2^252 plus a 125-bit remainder, lowest byte first: the 0x10 in
    // byte 31 is the 2^252.
    static const uint8_t l[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    std::string out(32, '\0');
    unsigned carry = 0;
    // Addition byte by byte with carry: 0x20 + 0xed = 0x10d stores 0x0d and carries 1. The cast to
    // uint8_t matters, as a char of 0x80 or more could otherwise be added as a negative number. No
    // carry is left after byte 31, because S and L are both below 2^253.
    for (size_t i = 0; i < 32; i++) {
        unsigned sum = static_cast<uint8_t>(s[i]) + l[i] + carry;
        out[i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    return out;
}

}  // namespace

TEST(PublisherSignature, ReferenceVectorsVerifyAndAreWhatTheSignerMakes) {
    // Ed25519 signing is deterministic: the nonce comes from the secret and the message, not from
    // a random source. So the signer can be held to the exact reference bytes, not merely to a
    // signature that verifies.
    for (const Vector& v : kVectors) {
        std::string key = from_hex(v.key);
        std::string message = from_hex(v.message);
        std::string signature = from_hex(v.signature);
        EXPECT_TRUE(verifies(key, signature, message)) << v.name;
        TestPublisher publisher = publisher_of(from_hex(v.secret), key);
        EXPECT_EQ(test_publisher_sign(&publisher, message), signature) << v.name;
    }
}

TEST(PublisherSignature, TamperedOrMalformedInputIsRefused) {
    // The long vector is needed here: the cases flip a bit in message byte 600 and cut off the
    // last byte, and the other vectors have at most two bytes of message.
    const Vector& v = kVectors[3];
    const std::string key = from_hex(v.key);
    const std::string message = from_hex(v.message);
    const std::string signature = from_hex(v.signature);
    // Takes s by value, so the genuine strings stay intact for the next case. Bit 7 of byte 31 is
    // the sign of x, in a key as in R; the bits below it belong to y.
    auto flipped = [](std::string s, size_t byte, int bit) {
        s[byte] = static_cast<char>(s[byte] ^ (1 << bit));
        return s;
    };
    // y = p + 1: the neutral point, encoded without reducing y.
    std::string unreduced_key(32, '\xff');
    // p is 2^255 - 19, which is 0xed, thirty times 0xff, then 0x7f in this byte order. A low byte
    // of 0xee is one more, and reduces to y = 1.
    unreduced_key[0] = '\xee';
    unreduced_key[31] = '\x7f';
    // x = 0 with the sign bit set: the neutral point again, non-canonical.
    std::string negative_zero_key(32, '\0');
    // y = 1 makes y^2 - 1 zero, so x can only be 0, which has no negative; the sign bit then asks
    // for a point that has no such encoding.
    negative_zero_key[0] = 1;
    negative_zero_key[31] = '\x80';
    std::string off_curve(32, '\0');  // y = 2 has no x on the curve
    off_curve[0] = 2;
    struct Case {
        const char* name;
        std::string key;
        std::string signature;
        std::string message;
    };
    // Each case departs from the genuine triple in one part only. "S + L" is the subtle one: L
    // times the base point is the neutral point, so the curve equation still holds and only the
    // range check S < L can refuse it. "One bit of S" changes byte 40 of the signature, which is
    // byte 8 of S.
    const Case cases[] = {
        {"one bit of R", key, flipped(signature, 5, 3), message},
        {"sign bit of R", key, flipped(signature, 31, 7), message},
        {"one bit of S", key, flipped(signature, 40, 0), message},
        {"one bit of the key", flipped(key, 17, 6), signature, message},
        {"one bit of the message", key, signature, flipped(message, 600, 2)},
        {"message one byte short", key, signature, message.substr(0, message.size() - 1)},
        {"S + L", key, signature.substr(0, 32) + add_group_order(signature.substr(32)), message},
        {"S all ones", key, signature.substr(0, 32) + std::string(32, '\xff'), message},
        {"key not on the curve", off_curve, signature, message},
        {"R not on the curve", key, off_curve + signature.substr(32), message},
        {"key with y above p", unreduced_key, signature, message},
        {"key with a negative zero x", negative_zero_key, signature, message},
        {"key all zero", std::string(32, '\0'), signature, message},
        {"signature all zero", key, std::string(64, '\0'), message},
    };
    for (const Case& c : cases) EXPECT_FALSE(verifies(c.key, c.signature, c.message)) << c.name;
    // The unchanged triple must still pass; otherwise the refusals above could all come from a bad
    // starting point rather than from the changes.
    EXPECT_TRUE(verifies(key, signature, message));
}

TEST(PublisherSignature, SignerMatchesGcryptOnShortData) {
    TestPublisher fixed;
    test_publisher_fixed(&fixed);
    TestPublisher generated;
    ASSERT_TRUE(test_publisher_generate(&generated));
    for (const TestPublisher* publisher : {&fixed, &generated}) {
        // The empty message is included because the signer must handle it too.
        for (size_t n : {size_t{0}, size_t{1}, size_t{64}, size_t{1000}, size_t{60000}}) {
            std::string data(n, '\0');
            // Adding n gives each size its own bytes: 64 bytes start with 64, 77, 90, while 1000
            // bytes start with 232, the low byte of 1000.
            for (size_t i = 0; i < n; i++) data[i] = static_cast<char>(i * 13 + n);
            std::string ours = test_publisher_sign(publisher, data);
            // Checked before the comparison, since two signers that both returned an empty string
            // would compare equal.
            ASSERT_EQ(ours.size(), 64u) << n;
            EXPECT_EQ(ours, test_publisher_sign_by_gcrypt(publisher, data)) << n;
            EXPECT_TRUE(verifies(
                std::string(reinterpret_cast<const char*>(publisher->public_key), 32), ours, data))
                << n;
        }
    }
}

TEST(PublisherSignature, WholeDownloadOf200000BytesIsChecked) {
    TestPublisher publisher;
    test_publisher_fixed(&publisher);
    const std::string key(reinterpret_cast<const char*>(publisher.public_key), 32);
    std::string data(200000, '\0');
    // i * 31 alone repeats every 256 bytes. The shifted term adds one every 512 bytes, so
    // neighbouring blocks differ and a block read twice or out of order would change the message.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31 + (i >> 9));
    const std::string signature = test_publisher_sign(&publisher, data);
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_TRUE(verifies(key, signature, data));
    // The first and last byte, and the two bytes on either side of the 65536 boundary, so that a
    // check which skipped an end or lost a byte between pieces would show.
    for (size_t at : {size_t{0}, size_t{65535}, size_t{65536}, size_t{199999}}) {
        std::string changed = data;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_FALSE(verifies(key, signature, changed)) << at;
    }
    // Cut exactly at 65536, the data is an unaltered beginning of the signed message; it must fail
    // all the same, because the signature covers the full length.
    EXPECT_FALSE(verifies(key, signature, data.substr(0, 65536)));
}

TEST(PublisherSignature, KeyPairOfASeedIsTheReferenceKey) {
    for (const Vector& v : kVectors) {
        const std::string seed = from_hex(v.secret);
        PublisherKeyPair pair;
        // The seed is the 32-byte secret of the vector, passed without a length. The public key
        // follows from it alone, so it can be compared with the published one.
        ASSERT_TRUE(publisher_key_pair_from_seed(&pair, bytes(seed))) << v.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pair.public_key), 32), from_hex(v.key))
            << v.name;
        EXPECT_EQ(publisher_key_check(pair.public_key), PUBLISHER_KEY_OK) << v.name;
    }
}

TEST(PublisherSignature, SignedMessagePrefixIsContextWithItsZeroThenHeader) {
    const std::string body = make_patch_body(1015, "data", 123456, 0x5A);
    uint8_t prefix[PUBLISHER_PREFIX_CAPACITY];
    size_t n = publisher_message_prefix(prefix, PUBLISHER_SERVER_MODULE, bytes(body));
    // The explicit length 22 takes in the terminating zero after the 21 letters; without it the
    // string would end before the zero and the comparison would fail. With 13 header bytes the
    // prefix is 35 bytes long.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(prefix), n),
              std::string("korvane server module", 22) + body.substr(0, 13));
    // The buffer is used again for a shorter prefix, 21 + 13 = 34 bytes, so only the returned n
    // tells where it ends; the byte after it may be left from the first call.
    n = publisher_message_prefix(prefix, PUBLISHER_CLIENT_PATCH, bytes(body));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(prefix), n),
              std::string("korvane client patch", 21) + body.substr(0, 13));
}

// A signature holds for one kind, one header as received and one data:
// a relabelled old release (new version, later not_before) fails.
TEST(PublisherSignature, DownloadSignatureBindsKindHeaderAndData) {
    TestPublisher publisher;
    test_publisher_fixed(&publisher);
    const std::string body = make_patch_body(5, std::string(300, 'p'), 0);
    const std::string module_signature =
        test_publisher_sign_download(&publisher, PUBLISHER_SERVER_MODULE, body);
    const std::string patch_signature =
        test_publisher_sign_download(&publisher, PUBLISHER_CLIENT_PATCH, body);
    ASSERT_EQ(module_signature.size(), 64u);
    // Key, header and data are the same for both, so only the context can make the signatures
    // differ.
    ASSERT_NE(module_signature, patch_signature);
    // Splits b into header and data, as a receiver must. b has to be at least PATCH_HEADER_SIZE
    // long, or the unsigned subtraction wraps to a huge length.
    auto valid = [&](const std::string& signature, PublisherKind kind, const std::string& b) {
        return publisher_signature_valid(publisher.public_key, bytes(signature), kind, bytes(b),
                                         bytes(b) + PATCH_HEADER_SIZE,
                                         b.size() - PATCH_HEADER_SIZE);
    };
    EXPECT_TRUE(valid(module_signature, PUBLISHER_SERVER_MODULE, body));
    EXPECT_TRUE(valid(patch_signature, PUBLISHER_CLIENT_PATCH, body));
    auto changed = [&](size_t at, char value) {
        std::string b = body;
        b[at] = value;
        return b;
    };
    struct Case {
        const char* name;
        PublisherKind kind;
        std::string body;
    };
    // All cases are tried with the module signature. The relabelled one builds a new header around
    // the same data; the changed() cases alter one byte, at offsets 2, 4 and 8 inside the 13-byte
    // header or at 200, well inside the data, where 'p' becomes 'q'.
    const Case cases[] = {
        {"a module signature as a patch's", PUBLISHER_CLIENT_PATCH, body},
        {"version relabelled 65535", PUBLISHER_SERVER_MODULE,
         make_patch_body(65535, body.substr(13))},
        {"version high byte", PUBLISHER_SERVER_MODULE, changed(4, 1)},
        {"not_before", PUBLISHER_SERVER_MODULE, changed(8, 1)},
        {"reserved byte", PUBLISHER_SERVER_MODULE, changed(2, 1)},
        {"one data byte", PUBLISHER_SERVER_MODULE, changed(200, 'q')},
    };
    for (const Case& c : cases) EXPECT_FALSE(valid(module_signature, c.kind, c.body)) << c.name;
    // The other direction of the first case: a patch signature must not pass for a module either.
    EXPECT_FALSE(valid(patch_signature, PUBLISHER_SERVER_MODULE, body));
}

namespace {

// Data made on the fly, chunk by chunk, as a file would be read; it can
// fail or change its length on the second pass.
struct Generated {
    // Length of the first pass, and of the second too unless second_pass_size is set.
    uint64_t size;
    // Counted by read_generated, so one object serves one signing; reused, it would start at pass
    // 3 and its second-pass settings would have no effect.
    int passes = 0;
    bool fail_second_pass = false;
    uint64_t second_pass_size = 0;  // 0: as the first
};

// Depends on the offset alone, so any split into chunks and any number of passes give the same
// bytes, and the test can build the same data in memory.
uint8_t generated_byte(uint64_t i) {
    return static_cast<uint8_t>(i * 131 + (i >> 13));
}

// The reader handed to publisher_sign: returns the number of bytes written to buffer, 0 at the end
// of the data and -1 on failure.
int64_t read_generated(void* source, uint64_t offset, uint8_t* buffer, size_t capacity) {
    Generated* g = static_cast<Generated*>(source);
    // A read at offset 0 is taken as the start of a new pass; there is no other signal for it.
    if (offset == 0) g->passes++;
    if (g->passes == 2 && g->fail_second_pass) return -1;
    uint64_t size = g->passes == 2 && g->second_pass_size ? g->second_pass_size : g->size;
    // Must come before the subtraction below, where an offset past the end would wrap. With size
    // 1000 and capacity 4096 the first read gives 1000 bytes and the next, at offset 1000, gives
    // 0.
    if (offset >= size) return 0;
    size_t n = static_cast<size_t>(std::min<uint64_t>(capacity, size - offset));
    for (size_t i = 0; i < n; i++) buffer[i] = generated_byte(offset + i);
    return static_cast<int64_t>(n);
}

}  // namespace

TEST(PublisherSignature, StreamingSignerSignsAWholeModuleAndRefusesUnsteadyData) {
    PublisherKeyPair pair;
    ASSERT_TRUE(publisher_key_pair_generate(&pair));
    const uint32_t size = SERVER_MODULE_CAPACITY;
    std::string data(size, '\0');
    // The same bytes the reader will produce, held in memory for the verifier and for the buffer
    // signer.
    for (uint32_t i = 0; i < size; i++) data[i] = static_cast<char>(generated_byte(i));
    const std::string body = make_patch_body(1015, data);
    uint8_t signature[PUBLISHER_SIGNATURE_SIZE];
    Generated steady{size};
    ASSERT_TRUE(publisher_sign(signature, &pair, PUBLISHER_SERVER_MODULE, bytes(body),
                               read_generated, &steady));
    // Ed25519 hashes the message twice: first with a secret part to get the nonce, then with R and
    // the public key to get the challenge. R is not known until the first pass is over, so one
    // pass cannot do.
    EXPECT_EQ(steady.passes, 2);
    EXPECT_TRUE(publisher_signature_valid(pair.public_key, signature, PUBLISHER_SERVER_MODULE,
                                          bytes(body), bytes(data), data.size()));
    uint8_t from_memory[PUBLISHER_SIGNATURE_SIZE];
    ASSERT_TRUE(publisher_sign_buffer(from_memory, &pair, PUBLISHER_SERVER_MODULE, bytes(body),
                                      bytes(data), data.size()));
    // Both ways must give identical bytes, as signing is deterministic; how the data arrives must
    // not matter.
    EXPECT_EQ(memcmp(from_memory, signature, sizeof signature), 0);

    Generated failing{1000};
    failing.fail_second_pass = true;
    EXPECT_FALSE(publisher_sign(signature, &pair, PUBLISHER_CLIENT_PATCH, bytes(body),
                                read_generated, &failing));
    // One byte more on the second pass. The nonce would then belong to other data than the
    // challenge, and one nonce used with two challenges gives away the secret scalar, so no
    // signature may come out.
    Generated growing{1000};
    growing.second_pass_size = 1001;
    EXPECT_FALSE(publisher_sign(signature, &pair, PUBLISHER_CLIENT_PATCH, bytes(body),
                                read_generated, &growing));
    publisher_key_pair_wipe(&pair);
}

namespace {

// The encoding of -P for an encoded P with x != 0: y stays, the sign of x flips.
std::string negated(std::string encoded) {
    // An exclusive or, so negating twice gives the first encoding back.
    encoded[31] = static_cast<char>(encoded[31] ^ 0x80);
    return encoded;
}

// The encoding of P + T, T = (0, -1) of order 2: (-x, -y), so y becomes p - y.
std::string plus_order_two(const std::string& encoded) {
    static const uint8_t p[32] = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
    std::string out(32, '\0');
    int borrow = 0;
    // p - y with borrow, lowest byte first. For the key of TEST 1 the first bytes are 0xed - 0xd7
    // = 0x16 and 0xff - 0x5a = 0xa5. The mask on byte 31 keeps the sign of x out of the
    // subtraction.
    for (size_t i = 0; i < 32; i++) {
        int y = static_cast<uint8_t>(encoded[i]) & (i == 31 ? 0x7f : 0xff);
        int d = p[i] - y - borrow;
        borrow = d < 0;
        out[i] = static_cast<char>(d & 0xff);
    }
    // For y below p the subtraction leaves the top bit clear, so the flipped sign can be put in
    // with an or: 0 becomes 0x80 and 0x80 becomes 0.
    out[31] = static_cast<char>(out[31] | ((static_cast<uint8_t>(encoded[31]) & 0x80) ^ 0x80));
    return out;
}

}  // namespace

TEST(PublisherKey, OnlyCanonicalPointsOfPrimeOrderAreAccepted) {
    const std::string genuine = from_hex(kVectors[0].key);
    struct Row {
        const char* name;
        std::string key;
        PublisherKeyCheck expected;
    };
    // PUBLISHER_KEY_SMALL_ORDER is also expected for a genuine key plus a point of order 2, whose
    // order is 2L: it stands for every listed point outside the prime-order group. The three
    // NOT_CANONICAL rows would decode to small-order points too (y = 0 or y = 1), so they also fix
    // which verdict wins.
    const Row rows[] = {
        {"a genuine key", genuine, PUBLISHER_KEY_OK},
        {"its negation", negated(genuine), PUBLISHER_KEY_OK},
        {"all zero: order 4", std::string(32, '\0'), PUBLISHER_KEY_SMALL_ORDER},
        {"the neutral point",
         from_hex("0100000000000000000000000000000000000000000000000000000000000000"),
         PUBLISHER_KEY_SMALL_ORDER},
        {"order 2", from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
         PUBLISHER_KEY_SMALL_ORDER},
        {"order 8", from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
         PUBLISHER_KEY_SMALL_ORDER},
        {"order 8, negated",
         negated(from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")),
         PUBLISHER_KEY_SMALL_ORDER},
        {"a genuine key plus a point of order 2", plus_order_two(genuine),
         PUBLISHER_KEY_SMALL_ORDER},
        {"y = p", from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
         PUBLISHER_KEY_NOT_CANONICAL},
        {"y = p + 1", from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
         PUBLISHER_KEY_NOT_CANONICAL},
        {"x = 0 with its sign bit",
         from_hex("0100000000000000000000000000000000000000000000000000000000000080"),
         PUBLISHER_KEY_NOT_CANONICAL},
        {"y = 2: no x",
         from_hex("0200000000000000000000000000000000000000000000000000000000000000"),
         PUBLISHER_KEY_NOT_ON_CURVE},
    };
    for (const Row& r : rows) {
        // The key check gets a pointer without a length, so a mistyped hex string must stop the
        // test here.
        ASSERT_EQ(r.key.size(), 32u) << r.name;
        EXPECT_EQ(publisher_key_check(bytes(r.key)), r.expected) << r.name;
    }
    // What the check is for: under the all-zero key the all-zero signature
    // passes some messages.
    const std::string zero(32, '\0');
    int forged = 0;
    // With S = 0 the equation needs R + kA to be neutral, k being the hash of R, key and message.
    // R and A are here the same point of order 4, so it holds when k leaves 3 on division by 4,
    // about one message in four. The messages are fixed, so the count is the same on every run.
    for (int i = 0; i < 16; i++) {
        std::string message = "forged " + std::to_string(i);
        forged += verifies(zero, std::string(64, '\0'), message) ? 1 : 0;
    }
    EXPECT_GT(forged, 0);
}
