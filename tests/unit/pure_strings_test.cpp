/* C-string and header-line helpers. */
#include "wyr_strings.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

/* An owned (malloc) text as a string ("<none>" for none), freed. */
std::string take(char *owned)
{
    if (!owned) {
        return "<none>";
    }
    // The text is copied into the std::string before free, so the returned value does not depend
    // on the freed buffer.
    std::string out(owned);
    free(owned);
    return out;
}

TEST(Strings, CopiesAndSubstrings)
{
    EXPECT_EQ(take(str_dup(NULL)), "<none>");
    EXPECT_EQ(take(str_dup("")), "");
    EXPECT_EQ(take(str_dup("abc")), "abc");

    // Each table row expects substr_dup to return the bytes from start up to but not including
    // end, e.g. 8..20 gives the 12 bytes "89abcdefghij".
    const char *key = "0123456789abcdefghij"; /* 20 characters */
    const struct {
        const char *text;
        int32_t start, end;
        const char *out;
    } cases[] = {
        {key, 8, 20, "89abcdefghij"}, {key, 0, 3, "012"},     {key, -2, 10, "<none>"}, {key, 3, -1, "<none>"},
        {key, 6, 5, "<none>"},        {key, 5, 5, ""},        {key, 25, 30, ""},       {key, 18, 40, "ij"},
        {"short", 0, 12, "short"},    {NULL, 0, 1, "<none>"},
    };
    for (auto &c : cases) {
        // Per the rows, a negative bound or start > end gives null, start == end gives "", a start
        // past the text gives "", and an end past it is clamped (18..40 keeps "ij").
        EXPECT_EQ(take(substr_dup(c.text, c.start, c.end)), c.out) << c.start << ".." << c.end;
    }

    // free_and_null frees the pointee and sets it to null; calling it again on that null pointer,
    // or with a null address, must do nothing.
    char *p = str_dup("x");
    free_and_null(&p);
    EXPECT_EQ(p, nullptr);
    free_and_null(&p);
    free_and_null(NULL);
}

int sign(int v)
{
    // The comparison's magnitude is not part of the contract, so only its sign is checked: 7 gives
    // 1-0 = 1, -3 gives 0-1 = -1, 0 gives 0.
    return (v > 0) - (v < 0);
}

TEST(Strings, CaseInsensitiveCompare)
{
    const struct {
        const char *a, *b;
        size_t n;
        int want;
    } cases[] = {
        {"Content-Length: 5", "content-length:", 15, 0},
        {"CONTENT", "content", 7, 0},
        {"abc", "abd", 3, -1},
        {"abd", "ABC", 3, 1},
        {"abc", "abd", 2, 0},
        {"ab", "abc", 5, -1},
        {"abc", "ab", 5, 1},
        {"abc", "xyz", 0, 0},
        {NULL, NULL, 3, 0},
        {NULL, "a", 3, -1},
        {"a", NULL, 3, 1},
        {NULL, "a", 0, 0},
        {"[", "{", 1, -1}, /* no folding outside the letters */
        {"\xc4", "\xe4", 1, -1},
    };
    // Per the rows, n == 0 always compares equal, null sorts before any text, two nulls are equal,
    // and a shorter text sorts first ("ab" vs "abc", n=5, gives -1); bytes 0xC4 and 0xE4 stay
    // distinct.
    for (auto &c : cases) {
        EXPECT_EQ(sign(strnicmp_safe(c.a, c.b, c.n)), c.want)
            << (c.a ? c.a : "<none>") << " / " << (c.b ? c.b : "<none>") << " n=" << c.n;
    }
}

TEST(Strings, CaseInsensitiveSearch)
{
    const char *html = "<HTML><HEAD></HEAD>";
    // "<HTML>" and "<HEAD>" are 6 bytes each, so "</HEAD>" starts at offset 12; an empty needle
    // matches at the start of the text.
    EXPECT_EQ(str_find_ci(html, "</head>"), html + 12);
    EXPECT_EQ(str_find_ci(html, ""), html);
    const char *empty = "";
    EXPECT_EQ(str_find_ci(empty, ""), empty);
    const struct {
        const char *text, *needle;
        long at; /* -1: none */
    } cases[] = {
        {"hello World", "WORLD", 6},
        {"aaab", "AAB", 1},
        {"abc", "abcd", -1},
        {"", "a", -1},
        {NULL, "a", -1},
        {"a", NULL, -1},
        {"x</Head >", "</head>", -1},
    };
    for (auto &c : cases) {
        const char *found = str_find_ci(c.text, c.needle);
        // A hit becomes its offset from the text, a miss becomes -1, so each row's at column reads
        // as a plain index.
        EXPECT_EQ(found ? (long)(found - c.text) : -1L, c.at) << (c.text ? c.text : "<none>");
    }

    // "X-Custom:" takes 9 bytes and a blank follows, so "traceparent" sits at offsets 10 through
    // 20.
    const char *line = "X-Custom: traceparent"; /* 21 characters */
    const struct {
        const char *text, *needle;
        int32_t n, want;
    } index_cases[] = {
        {line, "TRACEPARENT", 21, 10},
        {line, "TRACEPARENT", 15, -1},
        {line, "x-custom", 8, 0},
        {line, "x-custom", 7, -1},
        {line, "", 21, -1},
        {line, "a", 0, -1},
        {"ab\0cd", "cd", 5, -1}, /* a NUL ends the text */
        {"abc", "abcd", 10, -1},
        {NULL, "a", 5, -1},
        {line, NULL, 21, -1},
    };
    // n limits the search to the first n bytes: with n=15 the needle no longer fits and gives -1.
    // Unlike str_find_ci, an empty needle yields -1 here.
    for (auto &c : index_cases) {
        EXPECT_EQ(str_index_ci_n(c.text, c.needle, c.n), c.want)
            << (c.needle ? c.needle : "<none>") << " n=" << c.n;
    }
}

/* Letters fold the same whatever locale the application switched to. */
TEST(Strings, CaseFoldingIgnoresTheLocale)
{
    const char *locales[] = {"tr_TR.ISO-8859-9", "tr_TR", "de_DE.ISO-8859-1", "de_DE"};
    int tried = 0;
    for (const char *name : locales) {
        // setlocale returns null when a locale is not installed; such names are skipped rather
        // than failed.
        if (!setlocale(LC_ALL, name)) {
            continue;
        }
        tried++;
        /* The C library folds differently here, so the checks below mean something
         * (volatile: the compiler would fold tolower of a constant as in the C locale). */
        volatile int upper_i = 'I', a_umlaut = 0xC4;
        // Confirms the switched locale really changes tolower, either Turkish 'I' not folding to
        // 'i' or 0xC4 folding to 0xE4, so the later checks exercise something.
        EXPECT_TRUE(tolower(upper_i) != 'i' || tolower(a_umlaut) == 0xE4) << name;
        EXPECT_NE(str_find_ci("<TITLE>", "<title>"), nullptr) << name;
        EXPECT_EQ(str_index_ci_n("X-TRACEPARENT", "traceparent", 13), 2) << name;
        EXPECT_EQ(strnicmp_safe("INDEX", "index", 5), 0) << name;
        // Only ASCII letters are folded, so the Latin-1 upper and lower A-umlaut bytes must still
        // differ under a locale that folds them.
        EXPECT_NE(strnicmp_safe("\xc4", "\xe4", 1), 0) << name;
        EXPECT_EQ(str_find_ci("\xc4rger", "\xe4"), nullptr) << name;
    }
    // Restores the C locale after the loop, before any skip, so later tests run with default
    // folding.
    setlocale(LC_ALL, "C");
    // Skipping only when no listed locale could be set keeps the test honest on systems without
    // them.
    if (!tried) {
        GTEST_SKIP() << "no single-byte Turkish or German locale installed (locales-all provides them)";
    }
}

TEST(Strings, MaskMiddleSixth)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"abcdefghijkl", "ab********kl"},
        {"abcde", "*****"},
        {"abcdef", "a****f"},
        {"abcdefghijk", "a*********k"},
        {"a", "*"},
        {"", ""},
        {"0123456789abcdefghij-key-xyz", "0123********************-xyz"},
    };
    // Each end keeps length/6 characters and the rest become stars of the same count: 12 chars
    // keep 2+2, 11 keep 1+1, 5 keep none, 28 keep "0123" and "-xyz".
    for (auto &c : cases) {
        EXPECT_EQ(take(mask_middle_sixth(c.in)), c.out) << c.in;
    }
    EXPECT_EQ(take(mask_middle_sixth(NULL)), "<none>");
}

/* The masking rule: every secret parameter's value reads "[masked]", every other byte
 * stays, whether the text is a query string or a URL. */
TEST(Secrets, ParametersOfQueriesAndUrls)
{
    const struct {
        const char *in;
        int url;
        const char *out;
    } cases[] = {
        {"user=bob&password=hunter2&api_token=t0k", 0, "user=bob&password=[masked]&api_token=[masked]"},
        {"n[a][pwd]=x&n[k]=v", 0, "n[a][pwd]=[masked]&n[k]=v"},
        {"n%5Ba%5D%5Bpwd%5D=x", 0, "n%5Ba%5D%5Bpwd%5D=[masked]"},
        {"pa%73s=1&p%61=2", 0, "pa%73s=[masked]&p%61=2"},
        {"PassWord=1&SECRET_key=2&myToken=3&PwD=4", 0,
         "PassWord=[masked]&SECRET_key=[masked]&myToken=[masked]&PwD=[masked]"},
        {"my+pass=a+b&a+b=c", 0, "my+pass=[masked]&a+b=c"},
        {"pa+ss=1", 0, "pa+ss=1"},
        {"password=&x=", 0, "password=[masked]&x="},
        {"token=1&token=2&a=3&token=4", 0, "token=[masked]&token=[masked]&a=3&token=[masked]"},
        {"password&token&a=1", 0, "password&token&a=1"},
        {"token=a=b&c", 0, "token=[masked]&c"},
        {"&&token=1&", 0, "&&token=[masked]&"},
        {"", 0, ""},
        {"=secret", 0, "=secret"},
        {"pa%7=1&pa%zzss=2", 0, "pa%7=1&pa%zzss=2"},
        {"token=abc#frag&password=x", 0, "token=[masked]#frag&password=x"},
        {"a=%20&pwd=%00%ff", 0, "a=%20&pwd=[masked]"},
        {"https://h.example/p?token=t0k&q=1#top", 1, "https://h.example/p?token=[masked]&q=1#top"},
        {"https://h.example/pass=word/x?a=1", 1, "https://h.example/pass=word/x?a=1"},
        {"https://h.example/x?a=1?pwd=2&pwd=3", 1, "https://h.example/x?a=1?pwd=2&pwd=[masked]"},
        {"https://h.example/#token=1", 1, "https://h.example/#token=1"},
        {"https://h.example/token=1", 1, "https://h.example/token=1"},
        {"/p?", 1, "/p?"},
    };
    for (auto &c : cases) {
        size_t n = 0;
        char *masked = secret_params_mask(c.in, strlen(c.in), c.url, &n);
        ASSERT_NE(masked, nullptr);
        // The reported length must match the terminated text, so callers may use either.
        EXPECT_EQ(n, strlen(masked)) << c.in;
        EXPECT_EQ(take(masked), c.out) << c.in;
    }
    // Null input gives null, and a null length pointer is accepted.
    EXPECT_EQ(secret_params_mask(NULL, 0, 0, NULL), nullptr);

    /* A NUL inside the text is a byte like any other: the length decides. */
    const char with_nul[] = "a=\0x&pwd=1";
    size_t n = 0;
    // The input is 10 bytes including the embedded NUL; the output is "a=\0x&pwd=" (9 bytes) plus
    // "[masked]" (8) = 17, compared through n since strlen would stop at the NUL.
    char *masked = secret_params_mask(with_nul, sizeof with_nul - 1, 0, &n);
    EXPECT_EQ(std::string(masked, n), std::string("a=\0x&pwd=[masked]", 17));
    free(masked);

    /* A long encoded name is decoded whole: a secret part at any place, also one that
     * comes out of escapes, is found. */
    for (size_t pad = 240; pad < 530; pad++) {
        // Each part decodes to a secret word ("%54OKEN" to "TOKEN", "s%65cret" to "secret",
        // "pw%64" to "pwd"), and pads from 240 to 529 place it at many offsets in a long name.
        for (const char *part : {"%54OKEN", "SECRET", "s%65cret", "pw%64"}) {
            std::string name = std::string(pad, 'a') + part + "b";
            // The length passed is the name plus the two bytes of "=1".
            EXPECT_EQ(take(secret_params_mask((name + "=1").c_str(), name.size() + 2, 0, NULL)),
                      name + "=[masked]")
                << pad << part;
        }
        // This name decodes to "+pas s", which holds no secret word, so its value must stay.
        std::string plain = std::string(pad, 'a') + "%2Bpas%20s";
        EXPECT_EQ(take(secret_params_mask((plain + "=1").c_str(), plain.size() + 2, 0, NULL)), plain + "=1")
            << pad;
    }
}

/* Into a bounded buffer: what fits of the same text, and the whole length. */
TEST(Secrets, MaskedIntoABoundedBuffer)
{
    const char *in = "a=1&password=hunter2&b=2";
    const std::string whole = "a=1&password=[masked]&b=2";
    // Rooms run from 0 up to two past the 25-byte result, covering too small, exact and spare
    // space.
    for (size_t room = 0; room <= whole.size() + 2; room++) {
        std::string out(room, '#');
        // The return is always the whole masked length (25), whatever fits; room 0 passes a null
        // buffer.
        EXPECT_EQ(secret_params_mask_into(in, strlen(in), 0, room ? &out[0] : NULL, room), whole.size());
        size_t fit = room < whole.size() ? room : whole.size();
        EXPECT_EQ(out.substr(0, fit), whole.substr(0, fit)) << room;
        // Bytes beyond the result stay '#', so nothing, not even a terminator, is written after
        // the masked text.
        EXPECT_EQ(out.substr(fit), std::string(room - fit, '#')) << room;
    }
    // Null input with no buffer reports a length of 0.
    EXPECT_EQ(secret_params_mask_into(NULL, 0, 0, NULL, 0), 0u);
}

TEST(Secrets, NamesAndHeaders)
{
    EXPECT_TRUE(param_name_is_secret("DB_PASSWORD", 11));
    EXPECT_TRUE(param_name_is_secret("xPwDx", 5));
    // Only the given length is read: "pas" is not a secret name though "passport" starts with it.
    EXPECT_FALSE(param_name_is_secret("passport", 3));
    EXPECT_FALSE(param_name_is_secret("user", 4));
    EXPECT_FALSE(param_name_is_secret(NULL, 0));
    const struct {
        const char *name;
        int rule;
    } cases[] = {
        {"Authorization", HEADER_MASK},
        {"PROXY-AUTHORIZATION", HEADER_MASK},
        {"cookie", HEADER_MASK},
        {"Set-Cookie", HEADER_MASK},
        {"Referer", HEADER_MASK_QUERY},
        {"referer", HEADER_MASK_QUERY},
        {"X-Original-URL", HEADER_MASK_QUERY},
        {"x-original-url", HEADER_MASK_QUERY},
        {"X-Original-URLs", HEADER_KEEP},
        /* Any header named like a secret parameter. */
        {"X-Api-Token", HEADER_MASK},
        {"x-token", HEADER_MASK},
        {"X-Secret", HEADER_MASK},
        {"X-Password", HEADER_MASK},
        {"X-DB-Pwd", HEADER_MASK},
        {"X-Csrf-Token", HEADER_MASK},
        /* Blanks or tabs around the name, as a line with them before its colon gives it. */
        {"Authorization ", HEADER_MASK},
        {"Cookie\t", HEADER_MASK},
        {" Set-Cookie \t ", HEADER_MASK},
        {"Referer  ", HEADER_MASK_QUERY},
        {"X-Custom ", HEADER_KEEP},
        {" \t", HEADER_KEEP},
        {"Cookies", HEADER_KEEP},
        {"X-Custom", HEADER_KEEP},
        {"Accept", HEADER_KEEP},
        {"X-Forwarded-For", HEADER_KEEP},
        {"traceparent", HEADER_KEEP},
        {"", HEADER_KEEP},
    };
    for (auto &c : cases) {
        // Per the rows, surrounding blanks and tabs are ignored, Referer and X-Original-URL match
        // whole names only ("X-Original-URLs" is kept), and any name containing a secret parameter
        // word is masked.
        EXPECT_EQ(header_mask_rule(c.name, strlen(c.name)), c.rule) << c.name;
    }
}

/* A cut keeps whole UTF-8 characters. */
TEST(Caps, CutAtCharacterBoundary)
{
    const struct {
        const char *text;
        size_t cap;
        size_t kept;
    } cases[] = {
        {"abcdef", 10, 6},
        {"abcdef", 3, 3},
        {"ab\xC3\xA9z", 3, 2},    /* 2-byte character across the cut */
        {"ab\xC3\xA9z", 4, 4},    /* ends exactly at the cut */
        {"a\xE2\x82\xACz", 2, 1}, /* 3-byte character, cut after its lead */
        {"a\xE2\x82\xACz", 3, 1},
        {"a\xE2\x82\xACz", 4, 4},
        {"\xF0\x9F\x98\x80x", 3, 0},  /* 4-byte character */
        {"a\x80\x80\x80\x80z", 3, 3}, /* stray continuation bytes: plain cut */
        {"", 0, 0},
    };
    for (auto &c : cases) {
        // The kept length never exceeds cap and never ends inside a multi-byte character:
        // "ab\xC3\xA9z" with cap 3 stops before the lead byte 0xC3, keeping 2.
        EXPECT_EQ(text_cap_len(c.text, strlen(c.text), c.cap), c.kept) << c.text << " " << c.cap;
    }
    // A null text keeps nothing, whatever length is claimed.
    EXPECT_EQ(text_cap_len(NULL, 5, 3), 0u);
}

/* A request value over the cap keeps room for the marker, at a character boundary. */
TEST(Caps, ValueCutLeavesRoomForTheMarker)
{
    // sizeof counts the literal's terminator, so one is subtracted to get the marker's visible
    // length.
    const size_t marker = sizeof(WYR_CUT_MARKER) - 1;
    EXPECT_EQ(value_cap_len("abcdef", 6, 6), 6u);
    EXPECT_EQ(value_cap_len("abcdef", 6, 100), 6u);
    std::string text(40, 'a');
    // Over the cap, the kept part is shortened by the marker length so that text plus marker still
    // fit in 30 bytes.
    EXPECT_EQ(value_cap_len(text.c_str(), text.size(), 30), 30 - marker);
    // A two-byte character now straddles the cut point, so the cut moves back one byte to its
    // start.
    text.replace(30 - marker - 1, 2, "\xC3\xA9");
    EXPECT_EQ(value_cap_len(text.c_str(), text.size(), 30), 30 - marker - 1);
    EXPECT_EQ(value_cap_len(text.c_str(), text.size(), 5), 0u);
    EXPECT_EQ(value_cap_len(NULL, 5, 3), 0u);
}

TEST(HeaderLines, FormatAndSplit)
{
    // The line is "name: value" in a new allocation; a null name or value gives null.
    EXPECT_EQ(take(header_line_format("traceparent", "00-abc-01")), "traceparent: 00-abc-01");
    EXPECT_EQ(take(header_line_format("X", "")), "X: ");
    EXPECT_EQ(take(header_line_format(NULL, "v")), "<none>");
    EXPECT_EQ(take(header_line_format("n", NULL)), "<none>");

    const std::string long_name(200, 'n');
    const std::string long_value(300, 'v');
    // The parts exceed the 128- and 256-byte buffers, so they must be cut to 127 and 255 bytes
    // plus a terminator.
    const std::string long_line = long_name + ": " + long_value;
    const struct {
        const char *line, *name, *value;
    } cases[] = {
        {"Accept:   text/html\r\n", "Accept", "text/html\r\n"},
        {"content-length: 120", "content-length", "120"},
        {"Host:example.com:8080", "Host", "example.com:8080"},
        {"X-Empty:", "X-Empty", ""},
        {"X-Space: \t\v\f ", "X-Space", ""},
        {":value", "", "value"},
        {long_line.c_str(), nullptr, nullptr},
        {"no colon here", "untouched", "untouched"},
        {"", "untouched", "untouched"},
        {NULL, "untouched", "untouched"},
    };
    for (auto &c : cases) {
        // Both buffers are preset to "untouched" so rows can show that a failed split writes
        // nothing.
        char name[128], value[256];
        strcpy(name, "untouched");
        strcpy(value, "untouched");
        // Per the rows, the name ends at the first colon, blanks and tabs (also vertical tab and
        // form feed) after it are skipped, and the rest, including "\r\n", is the value.
        header_split(c.line, name, sizeof(name), value, sizeof(value));
        if (c.name) {
            EXPECT_STREQ(name, c.name) << (c.line ? c.line : "<none>");
            EXPECT_STREQ(value, c.value) << (c.line ? c.line : "<none>");
        } else {
            EXPECT_EQ(std::string(name), long_name.substr(0, 127));
            EXPECT_EQ(std::string(value), long_value.substr(0, 255));
        }
    }

    /* Missing buffers leave the other one untouched too. */
    char name[8] = "keep";
    // With the value buffer missing, the split writes neither buffer.
    header_split("a: b", name, sizeof(name), NULL, 16);
    EXPECT_STREQ(name, "keep");
    /* Tiny buffers still hold a terminated text. */
    char one[1], two[2];
    // A one-byte buffer holds only the terminator, and a two-byte one holds "V" plus its
    // terminator.
    header_split("Name: Value", one, sizeof(one), two, sizeof(two));
    EXPECT_EQ(one[0], 0);
    EXPECT_STREQ(two, "V");
}

} // namespace
