/*
 * Checks how a dark frame is read: finding header values, working out the image size, judging
 * whether the image is usable, loading it and swapping its bytes. Most inputs are built from
 * 80-column cards, written to a temporary folder and read either step by step or through getFits,
 * which does the whole job. The reader works on one global record, Fits, and hands back an image
 * already held there, so a test that loads several files has to clear the record between them. The
 * functions print as they go, so output is captured, either to compare it or to keep the log
 * quiet.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fits.h"
#include "testutil.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The 80 columns of a card: keyword in 1 to 8, "= " in 9 and 10, then the value from column 11.
std::string card(const std::string& keyword, const std::string& value) {
    // Each resize pads a short text with blanks and cuts a long one, so a card is exactly 80
    // characters whatever it is given.
    std::string text = keyword;
    text.resize(8, ' ');
    text += "= " + value;
    text.resize(80, ' ');
    return text;
}

// A value right-justified to column 30, as standard FITS files have it.
std::string standardCard(const std::string& keyword, const std::string& value) {
    // The value may have at most 20 characters; the subtraction is unsigned and would wrap around
    // for a longer one.
    return card(keyword, std::string(20 - value.size(), ' ') + value);
}

// A value right-justified to column 29 with column 30 blank, as the module's writer has it.
std::string ownCard(const std::string& keyword, const std::string& value) {
    // At most 19 characters here, as column 30 has to stay blank.
    return card(keyword, std::string(19 - value.size(), ' ') + value + " ");
}

// END has no "= " and no value, so it cannot be made with card().
std::string endCard() { return std::string("END") + std::string(77, ' '); }

// A one-block header of these cards (blank-padded), followed by `data`.
std::string fitsBytes(const std::vector<std::string>& cards, const std::string& data = "") {
    // One block holds 2880 / 80 = 36 cards. The resize pads a shorter list and cuts a longer one.
    std::string bytes;
    for (const std::string& c : cards) bytes += c;
    bytes.resize(2880, ' ');
    return bytes + data;
}

// FITS stores the high byte first: 0x1234 becomes 0x12, 0x34. Shifting gives that order on any
// host.
std::string bigEndian(const std::vector<uint16_t>& samples) {
    std::string bytes;
    for (uint16_t s : samples) {
        bytes += static_cast<char>(s >> 8);
        bytes += static_cast<char>(s & 0xff);
    }
    return bytes;
}

// Reads the loaded bytes as samples in the host's own order, so a comparison also shows whether
// the reader swapped them. An image must be loaded and its size must not be negative; 12 bytes
// give 6 samples.
std::vector<uint16_t> loadedSamples() {
    std::vector<uint16_t> samples(Fits.imageSize / 2);
    memcpy(samples.data(), Fits.imageData, samples.size() * 2);
    return samples;
}

// The buffer takes the 20 value columns, 11 to 30, and a NUL. Blanks are kept, and a keyword that
// is not found gives "Unknown".
std::string value(const char* keyword) {
    char buffer[21];
    getFitsValue(const_cast<char*>(keyword), buffer);
    return buffer;
}

// The process keeps its first dark frame in `Fits`; every test starts from an empty record.
class Fits_Reader : public testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Frees the image before the memset wipes the pointer to it. Freeing null is harmless, so this
    // also works when nothing was loaded. The image must have come from malloc, and a test must
    // not put a pointer to its own buffer into Fits.
    static void reset() {
        free(Fits.imageData);
        memset(&Fits, 0, sizeof Fits);
    }
    // Cases that keep the default name share one path, each writing its file over the last.
    std::string write(const std::string& bytes, const std::string& name = "dark.fts") {
        const std::string path = dir.file(name);
        testutil::writeFile(path, bytes);
        return path;
    }
    // Reads the header alone and returns 1 on success, which lets a test look at the size and the
    // checks before any image is loaded.
    int readHeader(const std::string& path) {
        return getFisHeader(const_cast<char*>(path.c_str()));
    }
    testutil::TempDir dir{"fits-reader"};
};

// The file has 2880 + 3 * 2 * 2 = 2892 bytes. The block count is that divided by 2880 and
// truncated, so the partly filled data block is not counted.
TEST_F(Fits_Reader, ReportsPathAndSizeAndLoadsTheImage) {
    const std::vector<uint16_t> samples = {0x1234, 0xabcd, 0x0001, 0xff00, 0x8000, 0x00ff};
    const std::string path =
        write(fitsBytes({ownCard("SIMPLE", "T"), ownCard("BITPIX", "16"), ownCard("NAXIS", "2"),
                         ownCard("NAXIS1", "3"), ownCard("NAXIS2", "2"), endCard()},
                        bigEndian(samples)));
    CaptureStdout();
    const int result = getFits(const_cast<char*>(path.c_str()));
    EXPECT_EQ(GetCapturedStdout(),
              "Path    " + path + "\nFitsSize 2892 bytes\nFitsSize 1 Blocks\n");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Fits.imageSize, 12);
    ASSERT_NE(Fits.imageData, nullptr);
    EXPECT_EQ(loadedSamples(), samples);
    char reason[64];
    EXPECT_EQ(fitsSamplesUsable(reason, sizeof reason), 1);
}

// The path is printed before the file is looked up, so it appears on standard output even though
// the call fails.
TEST_F(Fits_Reader, MissingFileReportsStat) {
    const std::string path = dir.file("dark.fts");
    CaptureStdout();
    CaptureStderr();
    const int result = readHeader(path);
    EXPECT_EQ(GetCapturedStderr(), "stat: No such file or directory\n");
    EXPECT_EQ(GetCapturedStdout(), "Path    " + path + "\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(getFits(const_cast<char*>(path.c_str())), 0);
}

// Even 2879 bytes count as 0 blocks. That is a quiet failure: 0 is returned, standard error stays
// empty and no image is loaded.
TEST_F(Fits_Reader, FileShorterThanOneBlockGivesNoHeader) {
    for (int size : {0, 100, 2879}) {
        const std::string path = write(std::string(size, ' '));
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(getFits(const_cast<char*>(path.c_str())), 0) << size;
        EXPECT_EQ(GetCapturedStderr(), "") << size;
        EXPECT_EQ(GetCapturedStdout(), "Path    " + path + "\nFitsSize " + std::to_string(size) +
                                           " bytes\nFitsSize 0 Blocks\n");
        EXPECT_EQ(Fits.imageData, nullptr);
    }
}

// The length is checked first: the "Path" line is not printed and the record keeps its empty path.
TEST_F(Fits_Reader, PathThatDoesNotFitIsRefused) {
    const std::string path = dir.path() + "/" + std::string(600, 'a');
    CaptureStdout();
    EXPECT_EQ(getFits(const_cast<char*>(path.c_str())), 0);
    EXPECT_EQ(GetCapturedStdout(), "FITS path longer than 511 characters\n");
    EXPECT_STREQ(Fits.path, "");
}

// A value comes back as the 20 columns 11 to 30, blanks included. For 640 in the writer's own
// layout that is 16 blanks, the digits and one blank. Keywords are compared by their beginning, in
// card order: NAXIS finds the NAXIS1 card because that one stands before it.
TEST_F(Fits_Reader, ValueLookup) {
    // Cards 1 to 36 fill the first block; NAXIS3 and BSCALE stand only in the second.
    std::vector<std::string> cards = {
        ownCard("SIMPLE", "T"),
        ownCard("NAXIS1", "640"),
        ownCard("NAXIS", "2"),
        standardCard("BITPIX", "16"),
        card("LONG", "'ABCDEFGHIJKLMNOPQR' / a 20-character value"),
        card("FREE", "42 / free format"),
    };
    while (cards.size() < 36) cards.push_back(ownCard("FILLER", "1"));
    cards.push_back(ownCard("NAXIS3", "3"));
    cards.push_back(ownCard("BSCALE", "1"));
    const std::string path = write(fitsBytes(cards, std::string(2880, ' ')));
    CaptureStdout();
    ASSERT_EQ(readHeader(path), 1);
    GetCapturedStdout();

    struct Case {
        const char* keyword;
        const char* value;
    } cases[] = {
        {"NAXIS1", "                640 "},
        {"NAXIS", "                640 "},   // the first card that begins with the word
        {"BITPIX", "                  16"},  // standard layout: the value ends in column 30
        {"LONG", "'ABCDEFGHIJKLMNOPQR'"},
        {"FREE", "42 / free format    "},
        {"NAXIS3", "Unknown"},  // after card 36
        {"BSCALE", "Unknown"},
        {"NAXIS2", "Unknown"},
    };
    for (const Case& c : cases) EXPECT_EQ(value(c.keyword), c.value) << c.keyword;

    // A 20-character value and its NUL fill exactly 21 characters of the buffer.
    char buffer[32];
    memset(buffer, 'x', sizeof buffer);
    getFitsValue(const_cast<char*>("LONG"), buffer);
    EXPECT_EQ(buffer[20], '\0');
    EXPECT_EQ(buffer[21], 'x');
}

// The size is the bytes per sample times both axes: 2 * 1920 * 1080 = 4147200. Missing cards and
// text count as 0, so they give 0 instead of an error, and a negative BITPIX gives a negative
// size: -4 * 2 * 2 = -16. 70000 * 70000 * 2 is 9800000000, which an int cannot hold, and is
// reported as -1.
TEST_F(Fits_Reader, ImageSize) {
    struct Case {
        const char* bitpix;
        const char* naxis1;
        const char* naxis2;
        int size;
    } cases[] = {
        {"16", "1920", "1080", 4147200},
        {"8", "3", "3", 9},
        {"12", "1", "1", 1},  // 12 / 8, truncated
        {"-32", "2", "2", -16},
        {"16", "640", nullptr, 0},  // a missing card counts 0
        {"16", "abc", "4", 0},
        {"16", "70000", "70000", -1},  // beyond the 32-bit range
    };
    for (const Case& c : cases) {
        // Neither SIMPLE nor END is needed: the size depends on these three cards alone.
        std::vector<std::string> cards = {standardCard("BITPIX", c.bitpix),
                                          standardCard("NAXIS1", c.naxis1)};
        if (c.naxis2) cards.push_back(standardCard("NAXIS2", c.naxis2));
        CaptureStdout();
        ASSERT_EQ(readHeader(write(fitsBytes(cards))), 1);
        GetCapturedStdout();
        EXPECT_EQ(getFitsImageSize(), c.size) << c.bitpix << " " << c.naxis1;
        // The size is also kept in the record, where the loading step finds it.
        EXPECT_EQ(Fits.imageSize, c.size);
    }
}

// Dark frames of other capture programs store unsigned samples as signed numbers with
// BZERO 32768; after loading, the samples are the physical values either way.
TEST_F(Fits_Reader, SamplesAreThePhysicalValues) {
    // With BZERO 32768 the stored bits are a signed number to which 32768 is added: 0x1234 is
    // 4660, and 4660 + 32768 = 37428 = 0x9234. In effect the top bit flips. Without an offset the
    // bits are taken as unsigned, so 0xffff stays 65535. The last case has a Fortran exponent,
    // where strtod alone would stop at the D and see 3.2768.
    struct Case {
        const char* label;
        std::vector<std::string> offsetCards;
        std::vector<uint16_t> stored;
        std::vector<uint16_t> physical;
    } cases[] = {
        {"no BZERO", {}, {0x0000, 0x7fff, 0x8000, 0xffff}, {0x0000, 0x7fff, 0x8000, 0xffff}},
        {"BZERO 0",
         {ownCard("BZERO", "0"), ownCard("BSCALE", "1")},
         {0x0000, 0x7fff, 0x8000, 0xffff},
         {0x0000, 0x7fff, 0x8000, 0xffff}},
        {"BZERO 32768",
         {standardCard("BZERO", "32768"), standardCard("BSCALE", "1")},
         {0x8000, 0xffff, 0x0000, 0x7fff},
         {0x0000, 0x7fff, 0x8000, 0xffff}},
        {"BZERO 32768.0 without BSCALE",
         {standardCard("BZERO", "32768.0")},
         {0x8000, 0x1234, 0x7fff},
         {0x0000, 0x9234, 0xffff}},
        {"BZERO 3.2768D4, BSCALE 1.0",
         {standardCard("BZERO", "3.2768D4"), standardCard("BSCALE", "1.0")},
         {0x8001},
         {0x0001}},
    };
    for (const Case& c : cases) {
        // Without this, the image of the previous case would still be in the record and the new
        // file would not be loaded.
        reset();
        std::vector<std::string> cards = {
            standardCard("SIMPLE", "T"), standardCard("BITPIX", "16"), standardCard("NAXIS", "2"),
            standardCard("NAXIS1", std::to_string(c.stored.size())), standardCard("NAXIS2", "1")};
        cards.insert(cards.end(), c.offsetCards.begin(), c.offsetCards.end());
        cards.push_back(endCard());
        const std::string path = write(fitsBytes(cards, bigEndian(c.stored)));
        CaptureStdout();
        ASSERT_EQ(getFits(const_cast<char*>(path.c_str())), 1) << c.label;
        GetCapturedStdout();
        EXPECT_EQ(loadedSamples(), c.physical) << c.label;
        // Filled beforehand, so that the check below proves a usable image sets the reason to an
        // empty string.
        char reason[64] = "unchanged";
        EXPECT_EQ(fitsSamplesUsable(reason, sizeof reason), 1) << c.label;
        EXPECT_STREQ(reason, "") << c.label;
    }
}

// getFits loads these files and returns 1 all the same; whether the samples make sense is a
// separate question that the caller has to ask.
TEST_F(Fits_Reader, UnusableSampleFormatsGiveAReason) {
    struct Case {
        std::vector<std::string> cards;
        const char* reason;
    } cases[] = {
        {{standardCard("BITPIX", "8"), standardCard("NAXIS1", "2"), standardCard("NAXIS2", "2")},
         "BITPIX 8 is not supported"},
        {{standardCard("BITPIX", "32"), standardCard("NAXIS1", "1"), standardCard("NAXIS2", "1")},
         "BITPIX 32 is not supported"},
        {{standardCard("BITPIX", "16"), standardCard("NAXIS1", "2"), standardCard("NAXIS2", "1"),
          standardCard("BZERO", "100")},
         "BZERO 100 is not supported"},
        {{standardCard("BITPIX", "16"), standardCard("NAXIS1", "2"), standardCard("NAXIS2", "1"),
          standardCard("BZERO", "'none'")},
         "BZERO 'none' is not supported"},
        {{standardCard("BITPIX", "16"), standardCard("NAXIS1", "2"), standardCard("NAXIS2", "1"),
          standardCard("BZERO", "32768"), standardCard("BSCALE", "2")},
         "BSCALE 2 is not supported"},
    };
    for (const Case& c : cases) {
        reset();
        // Every case describes 4 bytes of data: 2 * 2 * 1, 1 * 1 * 4 or 2 * 1 * 2. With all bytes
        // 0x80 the swap changes nothing, while applying an offset of 32768 would turn the high
        // byte into 0.
        const std::string path = write(fitsBytes(c.cards, std::string(4, '\x80')));
        CaptureStdout();
        ASSERT_EQ(getFits(const_cast<char*>(path.c_str())), 1) << c.reason;
        GetCapturedStdout();
        char reason[64];
        EXPECT_EQ(fitsSamplesUsable(reason, sizeof reason), 0);
        EXPECT_STREQ(reason, c.reason);
        // Samples whose scaling is not understood are left as stored, only byte-swapped.
        EXPECT_EQ(Fits.imageData[1], 0x80) << c.reason;
    }
    // The record still holds the last case, BSCALE 2. Six bytes leave room for five characters and
    // the NUL.
    char reason[6];
    EXPECT_EQ(fitsSamplesUsable(reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "BSCAL");  // cut to the buffer, always terminated
}

// Which headers describe the one image a run can subtract, asked before anything is loaded.
TEST_F(Fits_Reader, OnlyATwoDimensionalSixteenBitPrimaryImageIsUsable) {
    // The cards of a usable image, 3 samples by 2 rows. The cases drop, replace, reorder or add
    // cards around them.
    const std::string simple = standardCard("SIMPLE", "T");
    const std::string bitpix = standardCard("BITPIX", "16");
    const std::string naxis = standardCard("NAXIS", "2");
    const std::string naxis1 = standardCard("NAXIS1", "3");
    const std::string naxis2 = standardCard("NAXIS2", "2");
    // Where a header has more than one oddity, the expected reason fixes the order of the checks.
    // The random groups header also has NAXIS 3 and NAXIS1 0, yet the groups are named; the one
    // with NAXIS 0 lacks both axis cards, yet the absent image is named.
    struct Case {
        std::vector<std::string> cards;
        const char* reason;  // "" for a usable image
    } cases[] = {
        {{simple, bitpix, naxis, naxis1, naxis2}, ""},
        {{simple, bitpix, ownCard("NAXIS", "2"), ownCard("NAXIS1", "3"), naxis2}, ""},
        // Free format: the value left in column 11, a comment behind it.
        {{simple, bitpix, card("NAXIS", "2 / axes"), naxis1, naxis2}, ""},
        {{simple, bitpix, naxis, naxis1, naxis2, standardCard("BZERO", "32768")}, ""},
        {{simple, bitpix, naxis, naxis1, naxis2, standardCard("GROUPS", "F")}, ""},
        // NAXIS1 before NAXIS: the NAXIS card itself is read, not the first that begins so.
        {{simple, bitpix, naxis1, naxis, naxis2}, ""},
        {{simple, bitpix, standardCard("NAXIS", "0"), standardCard("EXTEND", "T")},
         "no image in the primary header (NAXIS 0)"},
        {{simple, bitpix, naxis1, naxis2}, "NAXIS missing"},
        {{simple, bitpix, standardCard("NAXIS", "3"), naxis1, naxis2, standardCard("NAXIS3", "2")},
         "NAXIS 3 is not supported"},
        {{simple, bitpix, standardCard("NAXIS", "1"), naxis1}, "NAXIS 1 is not supported"},
        {{simple, bitpix, standardCard("NAXIS", "'two'"), naxis1, naxis2},
         "NAXIS 'two' is not a whole number"},
        {{simple, bitpix, naxis, naxis2}, "NAXIS1 missing"},
        {{simple, bitpix, naxis, naxis1}, "NAXIS2 missing"},
        {{simple, bitpix, naxis, standardCard("NAXIS1", "777777701"), standardCard("NAXIS2", "0")},
         "NAXIS2 0 is not positive"},
        {{simple, bitpix, naxis, standardCard("NAXIS1", "-3"), naxis2},
         "NAXIS1 -3 is not positive"},
        {{simple, bitpix, naxis, standardCard("NAXIS1", "3.5"), naxis2},
         "NAXIS1 3.5 is not a whole number"},
        {{simple, bitpix, naxis, naxis1, standardCard("NAXIS2", "99999999999999999999")},
         "NAXIS2 99999999999999999999 is not a whole number"},
        {{simple, naxis, naxis1, naxis2}, "BITPIX missing"},
        {{simple, standardCard("BITPIX", "-32"), naxis, naxis1, naxis2},
         "BITPIX -32 is not supported"},
        {{simple, standardCard("BITPIX", "8"), naxis, naxis1, naxis2}, "BITPIX 8 is not supported"},
        {{simple, standardCard("BITPIX", "-16"), naxis, naxis1, naxis2},
         "BITPIX -16 is not supported"},
        {{simple, bitpix, naxis, naxis1, naxis2, standardCard("BSCALE", "0.5")},
         "BSCALE 0.5 is not supported"},
        {{simple, bitpix, naxis, naxis1, naxis2, standardCard("BZERO", "-32768")},
         "BZERO -32768 is not supported"},
        // Random groups: NAXIS1 0 stands for "no image", the data are groups of parameters.
        {{simple, bitpix, standardCard("NAXIS", "3"), standardCard("NAXIS1", "0"),
          standardCard("NAXIS2", "3"), standardCard("NAXIS3", "2"), standardCard("GROUPS", "T"),
          standardCard("PCOUNT", "2"), standardCard("GCOUNT", "4")},
         "random groups are not supported"},
    };
    for (const Case& c : cases) {
        reset();
        std::vector<std::string> cards = c.cards;
        cards.push_back(endCard());
        std::string label;
        // The first 30 columns hold the keyword and the value, enough to tell the cases apart in a
        // failure message.
        for (const std::string& text : c.cards) label += text.substr(0, 30) + "|";
        CaptureStdout();
        ASSERT_EQ(readHeader(write(fitsBytes(cards))), 1);
        GetCapturedStdout();
        char reason[64] = "unchanged";
        EXPECT_EQ(fitsImageUsable(reason, sizeof reason), c.reason[0] == '\0' ? 1 : 0) << label;
        EXPECT_STREQ(reason, c.reason) << label;
        EXPECT_EQ(Fits.imageData, nullptr) << "nothing is loaded: " << label;
    }
    // The random groups header of the last case is still in the record; 8 bytes leave room for 7
    // characters.
    char reason[8];
    EXPECT_EQ(fitsImageUsable(reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "random ");  // cut to the buffer, always terminated
}

// The sizes are 0, -8, 3, 12 with only 11 bytes present, and 1800000000 with 8 present. The last
// one still fits an int, so it is the read that has to fail and not the size calculation.
TEST_F(Fits_Reader, ImageThatCannotBeReadFailsWithRead) {
    struct Case {
        const char* label;
        const char* bitpix;
        const char* naxis1;
        const char* naxis2;
        int dataBytes;
    } cases[] = {
        {"no NAXIS2", "16", "2", nullptr, 8},
        {"negative size", "-16", "2", "2", 8},
        {"odd size", "8", "3", "1", 8},
        {"data shorter than the header says", "16", "2", "3", 11},
        {"a 1.8 GB image in a small file", "16", "30000", "30000", 8},
    };
    for (const Case& c : cases) {
        reset();
        std::vector<std::string> cards = {standardCard("BITPIX", c.bitpix),
                                          standardCard("NAXIS1", c.naxis1)};
        if (c.naxis2) cards.push_back(standardCard("NAXIS2", c.naxis2));
        CaptureStdout();
        ASSERT_EQ(readHeader(write(fitsBytes(cards, std::string(c.dataBytes, '\1')))), 1);
        GetCapturedStdout();
        // Called for its side effect: it puts the size into the record before the load.
        getFitsImageSize();
        CaptureStderr();
        EXPECT_EQ(loadFitsImage(), nullptr) << c.label;
        // rfind with position 0 tests for a prefix; the system's wording after it is left open.
        EXPECT_EQ(GetCapturedStderr().rfind("read: ", 0), 0u) << c.label;
        EXPECT_EQ(Fits.imageData, nullptr) << c.label;
    }
}

// Without NAXIS2 the size is 0 and the load fails. loadFitsImage would return null, but getFits
// exits with status 1. EXPECT_EXIT runs the call in a child process, so this process and its
// record live on.
TEST_F(Fits_Reader, GetFitsEndsTheProcessWhenTheImageCannotBeRead) {
    const std::string path =
        write(fitsBytes({ownCard("BITPIX", "16"), ownCard("NAXIS1", "4"), endCard()}, "1234"));
    EXPECT_EXIT(getFits(const_cast<char*>(path.c_str())), testing::ExitedWithCode(1), "^read: ");
}

TEST_F(Fits_Reader, SecondImageRequestReadsNothing) {
    const std::string path = write(fitsBytes(
        {ownCard("BITPIX", "16"), ownCard("NAXIS1", "2"), ownCard("NAXIS2", "1"), endCard()},
        bigEndian({7, 9})));
    CaptureStdout();
    ASSERT_EQ(getFits(const_cast<char*>(path.c_str())), 1);
    GetCapturedStdout();
    unsigned char* first = Fits.imageData;
    // Other samples under the same path: if either call below read the file again, 1 and 1 would
    // replace 7 and 9.
    write(fitsBytes({ownCard("BITPIX", "16"), ownCard("NAXIS1", "2"), ownCard("NAXIS2", "1")},
                    bigEndian({1, 1})));
    EXPECT_EQ(getFitsImage(), first);
    EXPECT_EQ(loadFitsImage(), first);
    EXPECT_EQ(loadedSamples(), (std::vector<uint16_t>{7, 9}));
}

// changeEndian works on the record it is given, so a local one with a stack buffer will do and
// Fits stays out of it. The fifth byte has no partner and keeps its place.
TEST(Fits_ChangeEndian, SwapsWholePairsOnly) {
    fits record{};
    unsigned char bytes[5] = {1, 2, 3, 4, 5};
    record.imageData = bytes;
    record.imageSize = 5;
    changeEndian(&record);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 5),
              (std::vector<unsigned char>{2, 1, 4, 3, 5}));
    // Sizes of 0 and below must do nothing. One more swap would bring bytes[0] back to 1.
    record.imageSize = 0;
    changeEndian(&record);
    record.imageSize = -4;
    changeEndian(&record);
    EXPECT_EQ(bytes[0], 2);
}

}  // namespace
