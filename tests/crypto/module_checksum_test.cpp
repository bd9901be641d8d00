#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "sim/test_support.h"

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool checksum_of(const Bytes& file, uint32_t* out) {
    ModuleImage image;
    if (!module_image_from_bytes(file.data(), file.size(), &image)) return false;
    bool ok = module_image_checksum(&image, out);
    module_image_free(&image);
    return ok;
}

const std::string kFixtures = std::string(KORVANE_SOURCE_DIR) + "/tests/crypto/fixtures/";

// ---- Facts about a real module, read from its headers ----

struct Section {
    uint32_t va, vsize, raw_size, raw_pointer, characteristics;
};

uint32_t nt_of(const Bytes& f) {
    return load32_le(f.data() + 60);
}

std::vector<Section> sections_of(const Bytes& f) {
    uint32_t nt = nt_of(f);
    std::vector<Section> out;
    for (uint32_t i = 0; i < load16_le(f.data() + nt + 6); i++) {
        const uint8_t* h = f.data() + nt + 248 + 40 * i;
        out.push_back({load32_le(h + 12), load32_le(h + 8), load32_le(h + 16), load32_le(h + 20),
                       load32_le(h + 36)});
    }
    return out;
}

uint32_t file_offset_of_rva(const Bytes& f, uint32_t rva) {
    for (const Section& s : sections_of(f)) {
        if (rva >= s.va && rva < s.va + s.raw_size) return s.raw_pointer + (rva - s.va);
    }
    ADD_FAILURE() << "rva " << rva << " not in the file";
    return 0;
}

// The relative addresses of every 32-bit absolute relocation site.
std::vector<uint32_t> relocation_sites(const Bytes& f) {
    uint32_t nt = nt_of(f);
    uint32_t dir = load32_le(f.data() + nt + 120 + 8 * 5);
    uint32_t size = load32_le(f.data() + nt + 120 + 8 * 5 + 4);
    std::vector<uint32_t> sites;
    uint32_t at = file_offset_of_rva(f, dir);
    for (uint32_t done = 0; done < size;) {
        uint32_t page = load32_le(f.data() + at + done);
        uint32_t block = load32_le(f.data() + at + done + 4);
        if (page == 0 || block < 8) break;
        for (uint32_t i = 0; i < (block - 8) / 2; i++) {
            uint16_t e = load16_le(f.data() + at + done + 8 + 2 * i);
            if ((e >> 12) == 3) sites.push_back(page + (e & 0xFFF));
        }
        done += block;
    }
    return sites;
}

bool is_site_byte(const std::vector<uint32_t>& sites, uint32_t rva) {
    for (uint32_t s : sites) {
        if (rva >= s && rva < s + 4) return true;
    }
    return false;
}

// Checks every property a real pair of modules (one source linked at two
// image bases, plus the first without relocations) must have.
void check_real_modules(const Bytes& base1, const Bytes& base2, const Bytes* noreloc) {
    ASSERT_EQ(base1.size(), base2.size());
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(checksum_of(base1, &a));
    ASSERT_TRUE(checksum_of(base2, &b));
    EXPECT_EQ(a, b);
    EXPECT_NE(0u, a);

    // What the linker changed between the two bases: the ImageBase and
    // CheckSum header fields and the bytes of absolute relocation sites,
    // nothing else.
    const uint32_t nt = nt_of(base1);
    const std::vector<uint32_t> sites = relocation_sites(base1);
    ASSERT_FALSE(sites.empty());
    size_t site_bytes = 0;
    for (size_t i = 0; i < base1.size(); i++) {
        if (base1[i] == base2[i]) continue;
        bool header = (i >= nt + 52 && i < nt + 56) || (i >= nt + 88 && i < nt + 92);
        bool site = false;
        for (const Section& s : sections_of(base1)) {
            if (i >= s.raw_pointer && i < s.raw_pointer + s.raw_size) {
                site = is_site_byte(sites, s.va + static_cast<uint32_t>(i - s.raw_pointer));
            }
        }
        EXPECT_TRUE(header || site) << "unexpected difference at file offset " << i;
        if (site) site_bytes++;
    }
    EXPECT_GT(site_bytes, 0u);

    // One code byte changed (not a relocation site, past the three bytes
    // that are always zero) changes the checksum; a relocation site does not.
    Section text{};
    for (const Section& s : sections_of(base1)) {
        if (s.characteristics & 0x20) text = s;
    }
    ASSERT_NE(0u, text.va);
    uint32_t code_rva = 0, site_rva = 0;
    for (uint32_t rva = text.va + 3; rva < text.va + text.vsize; rva++) {
        if (!is_site_byte(sites, rva)) {
            if (!code_rva) code_rva = rva;
        } else if (!site_rva) {
            site_rva = rva;
        }
    }
    ASSERT_NE(0u, code_rva);
    Bytes changed = base1;
    changed[file_offset_of_rva(base1, code_rva)] ^= 0x01;
    uint32_t c = 0;
    ASSERT_TRUE(checksum_of(changed, &c));
    EXPECT_NE(a, c);
    if (site_rva) {
        changed = base1;
        changed[file_offset_of_rva(base1, site_rva)] ^= 0x5A;
        ASSERT_TRUE(checksum_of(changed, &c));
        EXPECT_EQ(a, c);
    }

    if (noreloc) {
        uint32_t untouched = 0x1234;
        ASSERT_FALSE(noreloc->empty());
        EXPECT_FALSE(checksum_of(*noreloc, &untouched));
        EXPECT_EQ(0x1234u, untouched);
    }
}

TEST(ModuleChecksum, CommittedFixtures) {
    Bytes base1 = read_bytes(kFixtures + "module_base10000000.dll");
    Bytes base2 = read_bytes(kFixtures + "module_base20000000.dll");
    ASSERT_FALSE(base1.empty());
    // The relocation directory cleared, as objcopy -R .reloc leaves it.
    Bytes noreloc = base1;
    memset(noreloc.data() + nt_of(noreloc) + 120 + 8 * 5, 0, 8);
    check_real_modules(base1, base2, &noreloc);

    // The file path form agrees with the in-memory form.
    uint32_t from_file = 0, from_bytes = 0;
    ASSERT_TRUE(module_checksum((kFixtures + "module_base10000000.dll").c_str(), &from_file));
    ASSERT_TRUE(checksum_of(base1, &from_bytes));
    EXPECT_EQ(from_bytes, from_file);
    EXPECT_FALSE(module_checksum((kFixtures + "missing.dll").c_str(), &from_file));
    EXPECT_FALSE(module_checksum((kFixtures + "module.c").c_str(), &from_file));
}

TEST(ModuleChecksum, ModulesBuiltByTheCrossCompiler) {
#ifndef KORVANE_CRYPTO_PE_DIR
    GTEST_SKIP() << "i686-w64-mingw32-gcc was not found at configure time";
#else
    const std::string dir = KORVANE_CRYPTO_PE_DIR;
    Bytes base1 = read_bytes(dir + "/base1/module.dll");
    Bytes base2 = read_bytes(dir + "/base2/module.dll");
    Bytes noreloc = read_bytes(dir + "/noreloc/module.dll");
    ASSERT_FALSE(base1.empty());
    check_real_modules(base1, base2, &noreloc);
#endif
}

// ---- Synthetic images, laid out in the file as in memory ----

struct Pe {
    Bytes f;
    static constexpr uint32_t NT = 0x40;

    explicit Pe(uint32_t image_size) : f(image_size, 0) {
        f[0] = 'M';
        f[1] = 'Z';
        put(60, NT);
        put(NT, 0x00004550);  // "PE\0\0"
        nt16(4, 0x14C);
        nt16(24, 0x10B);
        nt(80, image_size);
    }
    void put(uint32_t at, uint32_t v) { store32_le(f.data() + at, v); }
    void nt(uint32_t field, uint32_t v) { put(NT + field, v); }
    void nt16(uint32_t field, uint16_t v) { store16_le(f.data() + NT + field, v); }
    void dir(uint32_t index, uint32_t address, uint32_t size) {
        nt(120 + 8 * index, address);
        nt(124 + 8 * index, size);
    }
    void section(uint16_t index, uint32_t va, uint32_t size, uint32_t characteristics) {
        uint32_t h = NT + 248 + 40u * index;
        put(h + 8, size);
        put(h + 12, va);
        put(h + 16, size);
        put(h + 20, va);
        put(h + 36, characteristics);
        if (load16_le(f.data() + NT + 6) <= index) nt16(6, static_cast<uint16_t>(index + 1));
    }
    // Writes one relocation block at `at`; returns where the next one goes.
    uint32_t block(uint32_t at, uint32_t page, const std::vector<uint16_t>& entries) {
        put(at, page);
        put(at + 4, 8 + 2 * static_cast<uint32_t>(entries.size()));
        for (size_t i = 0; i < entries.size(); i++) {
            store16_le(f.data() + at + 8 + 2 * i, entries[i]);
        }
        return at + 8 + 2 * static_cast<uint32_t>(entries.size());
    }
    void fill(uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; i++) f[i] = static_cast<uint8_t>(i * 7 + (i >> 8) + 1);
    }
};

// A module with one code page at 0x1000..0x1FFF, its relocation blocks at
// 0x3000, data after the code so that code_end is the end of .text.
Pe code_page_module(uint32_t base_of_code) {
    Pe pe(0x4000);
    pe.section(0, 0x1000, 0x1000, 0x60000020);
    pe.section(1, 0x2000, 0x1000, 0x40000040);
    pe.section(2, 0x3000, 0x1000, 0x42000040);
    pe.nt(44, base_of_code);
    pe.nt(28, 0x1000);
    pe.nt(48, 0x2000);
    pe.nt(32, 0x2000);
    pe.dir(5, 0x3000, 0x100);
    pe.fill(0x1000, 0x3000);
    return pe;
}

// The digest a page must give: its bytes with the given ranges zeroed.
uint32_t expected_page(const Pe& pe, uint32_t page,
                       const std::vector<std::pair<uint32_t, uint32_t>>& zero_ranges) {
    Bytes p(pe.f.begin() + page, pe.f.begin() + page + 4096);
    for (auto r : zero_ranges) {
        for (uint32_t i = r.first; i < r.second; i++) p[i] = 0;
    }
    uint32_t s[4] = {};
    block_digest(s, p.data(), 4096);
    return s[0];
}

TEST(ModuleChecksum, PageCuts) {
    const uint16_t site_a = 0x3000 | 0x900;  // in the code
    const uint16_t site_b = 0x3000 | 0xC80;  // inside the import address table
    const uint16_t other = 0x1000 | 0x500;   // not a 32-bit relocation: no effect
    struct Case {
        const char* what;
        uint32_t base_of_code;
        uint32_t iat_start, iat_size, imp_start, imp_size;
        std::vector<std::pair<uint32_t, uint32_t>> zeros;  // besides 0..2 and the sites
    };
    const Case cases[] = {
        // BaseOfCode mid-page, IAT from 0xC00 on: bytes before BaseOfCode are
        // cut, the IAT's bytes are still hashed (one side only).
        {"code mid-page", 0x1800, 0x1C00, 0x800, 0, 0, {{0, 0x800}}},
        // Code from the page start: the page is cut where the IAT starts.
        {"iat cuts the end", 0x1000, 0x1C00, 0x800, 0, 0, {{0xC00, 0x1000}}},
        // Both tables start in the page: the import directory's cut wins.
        {"import directory wins", 0x1000, 0x1400, 0x1000, 0x1A00, 0x1000, {{0xA00, 0x1000}}},
        // A table that starts before the page and ends inside it moves lo.
        {"table ends in page", 0x1000, 0x0F00, 0x400, 0, 0, {{0, 0x300}}},
        {"nothing to cut", 0x1000, 0x2800, 0x10, 0x2900, 0x28, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pe pe = code_page_module(c.base_of_code);
        pe.dir(12, c.iat_start, c.iat_size);
        pe.dir(1, c.imp_start, c.imp_size);
        pe.block(0x3000, 0x1000, {site_a, site_b, other, 0});
        auto zeros = c.zeros;
        zeros.push_back({0, 3});
        zeros.push_back({0x900, 0x904});
        zeros.push_back({0xC80, 0xC84});
        uint32_t sum = 0;
        ASSERT_TRUE(checksum_of(pe.f, &sum));
        EXPECT_EQ(expected_page(pe, 0x1000, zeros), sum);
    }
}

TEST(ModuleChecksum, SkippedPagesAndCarriedBytes) {
    // Two code pages; a relocation at 0xFFE of the first reaches two bytes
    // into the second, which carries them over as zeros.
    Pe pe(0x5000);
    pe.section(0, 0x1000, 0x2000, 0x60000020);
    pe.section(1, 0x3000, 0x1000, 0x40000040);
    pe.section(2, 0x4000, 0x1000, 0x42000040);
    pe.nt(44, 0x1000);
    pe.nt(28, 0x2000);
    pe.nt(48, 0x3000);
    pe.nt(32, 0x2000);
    pe.dir(5, 0x4000, 0x100);
    pe.fill(0x1000, 0x4000);
    uint32_t next = pe.block(0x4000, 0x1000, {0x3000 | 0xFFE});
    pe.block(next, 0x2000, {0x3000 | 0x010});

    uint32_t both = 0;
    ASSERT_TRUE(checksum_of(pe.f, &both));
    Bytes p1(pe.f.begin() + 0x1000, pe.f.begin() + 0x2000);
    Bytes p2(pe.f.begin() + 0x2000, pe.f.begin() + 0x3000);
    for (int i = 0; i < 3; i++) p1[i] = 0;
    p1[0xFFE] = p1[0xFFF] = 0;
    p2[0] = p2[1] = 0;  // zeroed through the first page's relocation
    for (int i = 0x10; i < 0x14; i++) p2[i] = 0;
    uint32_t s[4] = {};
    block_digest(s, p1.data(), 4096);
    block_digest(s, p2.data(), 4096);
    EXPECT_EQ(s[0], both);

    // An import address table over the whole first page skips it; the walk
    // goes on to the second page.
    pe.dir(12, 0x0F00, 0x1100);
    uint32_t second_only = 0;
    ASSERT_TRUE(checksum_of(pe.f, &second_only));
    uint32_t t[4] = {};
    block_digest(t, p2.data(), 4096);
    EXPECT_EQ(t[0], second_only);
}

TEST(ModuleChecksum, WalkEndsAtPageZeroAndAfterTheCode) {
    // Section alignment 0x200: the first block names page 0, and the walk
    // ends before anything is hashed. That is a checksum of 0, not a failure.
    Pe pe = code_page_module(0x1000);
    uint32_t next = pe.block(0x3000, 0, {0x3000 | 0x10});
    pe.block(next, 0x1000, {0x3000 | 0x10});
    uint32_t sum = 1;
    ASSERT_TRUE(checksum_of(pe.f, &sum));
    EXPECT_EQ(0u, sum);

    // The walk ends after the page in which the code ends: a malformed block
    // after it is never reached.
    Pe two = code_page_module(0x1000);
    two.put(Pe::NT + 248 + 8, 0x800);  // .text ends at 0x1800
    next = two.block(0x3000, 0x1000, {});
    two.put(next, 0x2000);
    two.put(next + 4, 4);
    uint32_t one_page = 0;
    ASSERT_TRUE(checksum_of(two.f, &one_page));
    EXPECT_EQ(expected_page(two, 0x1000, {{0, 3}, {0x800, 0x1000}}), one_page);
}

TEST(ModuleChecksum, ImplausibleCodeEndStillHashesAnImportTablePage) {
    // The data ends at 0x1800, before the code's end: code_end gives 3, so
    // hi starts at 3 and a page is hashed only where an import table that
    // starts in it moves hi up.
    Pe pe = code_page_module(0x1000);
    pe.nt(48, 0x1000);
    pe.nt(32, 0x800);
    uint32_t next = pe.block(0x3000, 0x1000, {0x3000 | 0x900});
    pe.block(next, 0x2000, {});
    ModuleImage image;
    ASSERT_TRUE(module_image_from_bytes(pe.f.data(), pe.f.size(), &image));
    EXPECT_EQ(3u, code_end(&image));
    module_image_free(&image);

    uint32_t sum = 1;
    ASSERT_TRUE(checksum_of(pe.f, &sum));
    EXPECT_EQ(0u, sum);  // without an import table every page is skipped

    pe.dir(12, 0x1C00, 0x800);
    ASSERT_TRUE(checksum_of(pe.f, &sum));
    EXPECT_EQ(expected_page(pe, 0x1000, {{0, 3}, {0x900, 0x904}, {0xC00, 0x1000}}), sum);
}

TEST(ModuleChecksum, CodeEnd) {
    struct Case {
        uint32_t base_of_code, size_of_code, base_of_data, size_of_data, image_size;
        uint32_t expected;
    };
    // The code section ends at 0x2000.
    const Case cases[] = {
        {0x1000, 0x1000, 0x2000, 0x1000, 0x4000, 0x2000},
        {0x1000, 0x0000, 0x2000, 0x1000, 0x4000, 0x2000},  // within the 0x3FF0 slack
        {0xFFFFE000, 0, 0x2000, 0x1000, 0x4000, 1},        // the 32-bit sum wraps below
        {0x1000, 0x1000, 0x2000, 0x1000, 0x1F00, 2},       // beyond the image
        {0x1000, 0x1000, 0x1000, 0x0800, 0x4000, 3},       // beyond the data
    };
    for (const Case& c : cases) {
        Pe pe(0x4000);
        pe.section(0, 0x1000, 0x800, 0x40000040);  // data, not counted
        pe.section(1, 0x1000, 0x1000, 0x60000020);
        pe.nt(44, c.base_of_code);
        pe.nt(28, c.size_of_code);
        pe.nt(48, c.base_of_data);
        pe.nt(32, c.size_of_data);
        ModuleImage image;
        ASSERT_TRUE(module_image_from_bytes(pe.f.data(), pe.f.size(), &image));
        store32_le(image.bytes + Pe::NT + 80, c.image_size);  // only code_end reads it
        EXPECT_EQ(c.expected, code_end(&image));
        module_image_free(&image);
    }
}

TEST(ModuleChecksum, RefusesMalformedModules) {
    const Pe good = [] {
        Pe pe = code_page_module(0x1000);
        pe.block(0x3000, 0x1000, {0x3000 | 0x10});
        return pe;
    }();
    uint32_t sum = 0;
    ASSERT_TRUE(checksum_of(good.f, &sum));

    struct Case {
        const char* what;
        void (*corrupt)(Pe*);
    };
    const Case cases[] = {
        {"no MZ", [](Pe* p) { p->f[1] = 'X'; }},
        {"no relocation directory", [](Pe* p) { p->dir(5, 0, 0); }},
        {"headers beyond the file", [](Pe* p) { p->put(60, 0x3FFF); }},
        {"image above 64 MiB", [](Pe* p) { p->nt(80, 64u * 1024 * 1024 + 1); }},
        {"image smaller than its headers", [](Pe* p) { p->nt(80, 0x100); }},
        {"section beyond the image", [](Pe* p) { p->put(Pe::NT + 248 + 40 + 16, 0x2001); }},
        {"section address wraps", [](Pe* p) { p->put(Pe::NT + 248 + 40 + 12, 0xFFFFF000); }},
        {"block smaller than its header", [](Pe* p) { p->put(0x3004, 4); }},
        {"block size zero", [](Pe* p) { p->put(0x3004, 0); }},
        {"block beyond the image", [](Pe* p) { p->dir(5, 0x3FFC, 8); }},
        {"entries beyond the image", [](Pe* p) { p->put(0x3004, 0x2000); }},
        {"page copy beyond the image", [](Pe* p) { p->put(0x3000, 0x3000); }},
        {"page address huge", [](Pe* p) { p->put(0x3000, 0xFFFFF000); }},
        {"file shorter than a DOS header", [](Pe* p) { p->f.resize(63); }},
    };
    for (const Case& c : cases) {
        Pe pe = good;
        c.corrupt(&pe);
        uint32_t untouched = 0xABCD;
        EXPECT_FALSE(checksum_of(pe.f, &untouched)) << c.what;
        EXPECT_EQ(0xABCDu, untouched) << c.what;
    }

    // A file that ends inside a section's raw data: the rest stays zero.
    Pe short_file = good;
    short_file.f.resize(0x1800);
    ModuleImage image;
    ASSERT_TRUE(module_image_from_bytes(short_file.f.data(), short_file.f.size(), &image));
    EXPECT_EQ(0x4000u, image.size);
    EXPECT_EQ(good.f[0x17FF], image.bytes[0x17FF]);
    EXPECT_EQ(0, image.bytes[0x1800]);
    EXPECT_EQ(0, image.bytes[0x3000]);  // the relocation section is gone too
    // With the relocation blocks gone the first block names page 0.
    uint32_t none = 0xABCD;
    EXPECT_TRUE(module_image_checksum(&image, &none));
    EXPECT_EQ(0u, none);
    module_image_free(&image);

    // A file that ends inside its section table: the missing headers stay
    // zero as well, and the module still loads.
    Pe short_table = good;
    short_table.f.resize(Pe::NT + 248 + 50);
    ASSERT_TRUE(module_image_from_bytes(short_table.f.data(), short_table.f.size(), &image));
    EXPECT_EQ(0, memcmp(image.bytes, good.f.data(), short_table.f.size()));
    for (uint32_t i = Pe::NT + 248 + 50; i < Pe::NT + 248 + 120; i++) {
        ASSERT_EQ(0, image.bytes[i]) << i;
    }
    none = 0xABCD;
    EXPECT_TRUE(module_image_checksum(&image, &none));
    EXPECT_EQ(0u, none);
    module_image_free(&image);
}

}  // namespace
