#include "stage/codepage.h"

#include <gtest/gtest.h>

#include <string>

using stage::Cp1252ToUtf8;
using stage::Utf8ToCp1252;

TEST(Cp1252ToUtf8, WholeTable) {
    struct Case {
        unsigned char byte;
        const char* utf8;
    } cases[] = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "€"},
        {0x81, "\xEF\xBF\xBD"},
        {0x82, "‚"},
        {0x83, "ƒ"},
        {0x84, "„"},
        {0x85, "…"},
        {0x86, "†"},
        {0x87, "‡"},
        {0x88, "ˆ"},
        {0x89, "‰"},
        {0x8A, "Š"},
        {0x8B, "‹"},
        {0x8C, "Œ"},
        {0x8D, "\xEF\xBF\xBD"},
        {0x8E, "Ž"},
        {0x8F, "\xEF\xBF\xBD"},
        {0x90, "\xEF\xBF\xBD"},
        {0x91, "‘"},
        {0x92, "’"},
        {0x93, "“"},
        {0x94, "”"},
        {0x95, "•"},
        {0x96, "–"},
        {0x97, "—"},
        {0x98, "˜"},
        {0x99, "™"},
        {0x9A, "š"},
        {0x9B, "›"},
        {0x9C, "œ"},
        {0x9D, "\xEF\xBF\xBD"},
        {0x9E, "ž"},
        {0x9F, "Ÿ"},
        {0xA0, "\xC2\xA0"},
        {0xA4, "¤"},
        {0xC4, "Ä"},
        {0xDF, "ß"},
        {0xE9, "é"},
        {0xFF, "ÿ"},
    };
    for (const Case& c : cases) {
        const std::string in(1, static_cast<char>(c.byte));
        EXPECT_EQ(Cp1252ToUtf8(in), c.utf8) << "byte " << std::hex << int(c.byte);
    }
    EXPECT_EQ(Cp1252ToUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
    EXPECT_EQ(Cp1252ToUtf8(""), "");
}

TEST(Utf8ToCp1252, EveryDefinedByteComesBack) {
    for (int b = 0; b < 256; ++b) {
        if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D)
            continue;
        const std::string in(1, static_cast<char>(b));
        bool lossy = true;
        EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(in), &lossy), in) << "byte " << b;
        EXPECT_FALSE(lossy) << "byte " << b;
    }
}

TEST(Utf8ToCp1252, WhatTheCodePageLacksBecomesAQuestionMark) {
    struct Case {
        const char* utf8;
        const char* cp1252;
        bool lossy;
    } cases[] = {
        {"Müller", "M\xFCller", false},
        {"Łódź",
         "?\xF3"
         "d?",
         true},
        {"李", "?", true},
        {"😀 x", "? x", true},               // beyond the basic plane: one character, one "?"
        {"\xC3", "?", true},                // cut sequence
        {"a\xC0\x80z", "a??z", true},       // overlong NUL
        {"\xED\xA0\x80", "???", true},      // a surrogate
        {"\xF4\x90\x80\x80", "????", true}, // beyond U+10FFFF
        {"\xEF\xBF\xBD", "?", true},        // U+FFFD itself
        {"", "", false},
    };
    for (const Case& c : cases) {
        bool lossy = !c.lossy;
        EXPECT_EQ(Utf8ToCp1252(c.utf8, &lossy), c.cp1252) << c.utf8;
        EXPECT_EQ(lossy, c.lossy) << c.utf8;
    }
}
