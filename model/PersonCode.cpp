/*
 * Builds fixed-length codes from a person's data: a prefix, a status digit and the tail of a hash
 * in hexadecimal. getPersonCode hashes the Soundex keys of both names, the birth date and the code
 * with SHA-1; getPatientCode hashes its single text with Sha0. Input that fails a check still
 * returns 0, with a nonzero status digit followed by zeros, so callers must look at the second
 * character.
 */
#include "model/PersonCode.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "model/Sha0.h"

extern "C" const char* const soundexTab[8] = {
    "AEIOUWYH", "BPFV", "CSKGJQXZ", "DT", "L", "MN", "R", nullptr,
};

namespace {

const char kHexDigits[] = "0123456789abcdef";
const char kZeros[] = "0000000000000000000000000000";  // 28

// Needs room for 2 * count + 1 characters: 41 for a 20-byte digest.
void ToHex(const unsigned char* bytes, size_t count, char* out) {
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
    }
    out[2 * count] = '\0';
}

bool HasDigit(const char* s) {
    for (; *s; ++s)
        if (isDigit(static_cast<unsigned char>(*s))) return true;
    return false;
}

// "a", the status as one hexadecimal digit, then digits.
void WriteCode(char* out, unsigned status, const char* digits, size_t count) {
    out[0] = 'a';
    out[1] = kHexDigits[status & 0x0F];
    std::memcpy(out + 2, digits, count);
    out[2 + count] = '\0';
}

}  // namespace

extern "C" int isDigit(int c) { return c >= '0' && c <= '9' ? 1 : 0; }

// The result may point past s, so a caller that owns the buffer must keep the original pointer to
// free it.
extern "C" char* stripStr(char* s) {
    if (s == nullptr) return s;
    while (*s == ' ') ++s;
    size_t length = std::strlen(s);
    // The first character is no blank here, so a text this short has none to cut.
    if (length < 2) return s;
    while (length > 0 && s[length - 1] == ' ') s[--length] = '\0';
    return s;
}

extern "C" int Soundex(char* name, char* out) {
    if (name == nullptr || *name == '\0' || out == nullptr) return 1;
    // Upper-casing happens on a copy, which leaves the caller's name unchanged.
    char* copy = strdup(name);
    if (copy == nullptr) return 3;
    for (char* p = copy; *p; ++p) {
        if (isDigit(static_cast<unsigned char>(*p))) {
            std::free(copy);
            return 2;
        }
        // ASCII letters only: the key must not depend on the process locale.
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    }

    int count = 0;
    int previous = 0;
    for (const char* p = copy; *p && count < 4; ++p) {
        int code = 7;  // not in any group
        // Group 0 is skipped: its letters keep code 7, like characters found in no group.
        for (int group = 1; group <= 6; ++group) {
            if (std::strchr(soundexTab[group], *p) != nullptr) {
                code = group;
                break;
            }
        }
        if (code != 7 && code != previous) out[count++] = static_cast<char>('0' + code);
        // Uncoded letters are remembered too, so equal codes merge only when adjacent: "TT" gives
        // one 3, "TAT" gives two.
        previous = code;
    }
    for (; count < 4; ++count) out[count] = '0';
    // The first letter replaces the digit in slot 0: "MEYER" collects 5600 and becomes M600.
    out[0] = copy[0];
    out[4] = '\0';
    std::free(copy);
    return 0;
}

extern "C" int getPersonCode(char* name, char* firstName, char* birthDate, char* code, char* out) {
    if (name == nullptr || firstName == nullptr || birthDate == nullptr || code == nullptr ||
        out == nullptr)
        return 1;
    name = stripStr(name);
    firstName = stripStr(firstName);
    birthDate = stripStr(birthDate);
    code = stripStr(code);

    char today[40];
    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    std::snprintf(today, sizeof today, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);

    // The failed checks add up: a one-letter name (1) with a three-character code (8) gives status
    // 9, so the result starts with "a9".
    unsigned status = 0;
    if (std::strlen(name) < 2 || HasDigit(name)) status |= 1;
    if (std::strlen(firstName) < 2 || HasDigit(firstName)) status |= 2;
    // Text order equals date order for YYYYMMDD; the first day and today itself are both accepted.
    if (std::strcmp(birthDate, "18700101") < 0 || std::strcmp(birthDate, today) > 0) status |= 4;
    const size_t codeLength = std::strlen(code);
    if (codeLength < 4 || codeLength > 9) status |= 8;
    if (status != 0) {
        WriteCode(out, status, kZeros, 28);
        return 0;
    }

    char nameKey[5];
    char firstNameKey[5];
    // Short names and digits were ruled out above, so only a failed allocation can end here.
    if (Soundex(name, nameKey) != 0 || Soundex(firstName, firstNameKey) != 0) return 4;
    const size_t length = 8 + std::strlen(birthDate) + codeLength;
    // An eight-character date and a code of 4 to 9 give 20 to 25; other date lengths may fail
    // here. The upper bound also keeps the text and its NUL within text[26].
    if (length < 20 || length > 25) return 5;
    char text[26];
    std::snprintf(text, sizeof text, "%s%s%s%s", nameKey, firstNameKey, birthDate, code);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(text, length, digest, &digestLength, EVP_sha1(), nullptr) != 1 ||
        digestLength != 20)
        return 3;
    char hex[41];
    ToHex(digest, 20, hex);
    // Drops the first 12 of 40 hexadecimal digits, leaving the 28 that fill the code.
    WriteCode(out, 0, hex + 12, 28);
    return 0;
}

extern "C" int getPatientCode(char* text, char* out) {
    if (text == nullptr || out == nullptr) return 1;
    text = stripStr(text);
    if (*text == '\0') {
        WriteCode(out, 1, kZeros, 13);
        return 0;
    }
    // A lone "0" gets its own status, 2, to tell it from an empty text, 1.
    if (std::strcmp(text, "0") == 0) {
        WriteCode(out, 2, kZeros, 13);
        return 0;
    }
    const dorvel::kolvan::Sha0Digest digest = dorvel::kolvan::Sha0(text, std::strlen(text));
    char hex[41];
    ToHex(digest.data(), digest.size(), hex);
    // The last 13 of 40 digits; the odd offset starts at the low half of a digest byte.
    WriteCode(out, 0, hex + 27, 13);
    return 0;
}
