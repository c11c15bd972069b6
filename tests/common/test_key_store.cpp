#include "common/key_store.h"
#include "common/legacy_doc.h"
#include "common/sm_crypto.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

using cv_common::KeyMaterial;
using cv_common::KeyStore;
using cv_common::LegacyDoc;

namespace {

std::string hex(const std::vector<uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

KeyMaterial testMaterial() {
    KeyMaterial m;
    m.seed = "AAECAwQFBgcICQoLDA0ODw==";  // bytes 0..15
    for (int i = 16; i < 32; ++i)
        m.derivationConstant.push_back(static_cast<char>(i));
    m.legacyKey = "k3y0001";
    m.legacyV2Key = "TestKey0001";
    m.legacyV2Alphabet = "zyxwvutsrqponmlkjihgfedcba ZYXWVUTSRQPONMLKJIHGFEDCBA9876543210";
    m.agentMacKey.assign(32, '\x5a');
    return m;
}

void writeKeyFile(const std::string& path, const std::string& json, mode_t mode) {
    ASSERT_TRUE(cv_test::writeFile(path, json));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The legacy v2 writer, as older installations produced documents: base64, then each character
// that is in the alphabet shifted forward by the key character's position.
std::string legacyEncode(const std::string& data, const std::string& key, const std::string& alphabet) {
    std::string text = cv_common::sm_crypto::base64Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t pc = alphabet.find(text[i]), pk = alphabet.find(key[i % key.size()]);
        if (pc != std::string::npos && pk != std::string::npos)
            text[i] = alphabet[(pc + pk) % alphabet.size()];
    }
    return text;
}

} // namespace

TEST(KeyStore, DerivesDocumentKeyFromSeedAndConstant) {
    KeyStore ks;
    ASSERT_TRUE(ks.initWith(testMaterial()));
    // First 16 bytes of SHA-256(bytes 0..31), computed independently.
    EXPECT_EQ(hex(ks.documentKey()), "630dcd2966c4336691125448bbb25b4f");
    EXPECT_EQ(ks.legacyKey(), "k3y0001");

    // A second init, even with other material, keeps the first values.
    KeyMaterial other = testMaterial();
    other.legacyKey = "zzzzzzz";
    EXPECT_TRUE(ks.initWith(other));
    EXPECT_TRUE(ks.init(""));
    EXPECT_EQ(hex(ks.documentKey()), "630dcd2966c4336691125448bbb25b4f");
    EXPECT_EQ(ks.legacyKey(), "k3y0001");
}

TEST(KeyStore, BuiltInMaterialIsWellFormed) {
    std::string err;
    EXPECT_TRUE(KeyStore::validate(KeyMaterial::builtIn(), &err)) << err;
    cv_test::TempDir dir;  // a configuration folder without a key file
    KeyStore ks;
    ASSERT_TRUE(ks.init(dir.path()));
    EXPECT_EQ(ks.documentKey().size(), 16u);
    EXPECT_EQ(ks.legacyKey(), KeyMaterial::builtIn().legacyKey);
    EXPECT_EQ(ks.legacyKey().size(), 7u);
}

TEST(KeyStore, FailsClosedOnBadMaterial) {
    struct Case { const char* name; void (*spoil)(KeyMaterial&); };
    const Case cases[] = {
        {"seed not base64", [](KeyMaterial& m) { m.seed = "not*base64*at*all*******"; }},
        {"seed incomplete", [](KeyMaterial& m) { m.seed = "AAECAwQFBgcICQoLDA0OD"; }},
        {"seed wrong length", [](KeyMaterial& m) { m.seed = "AAECAw=="; }},
        {"seed empty", [](KeyMaterial& m) { m.seed.clear(); }},
        {"constant short", [](KeyMaterial& m) { m.derivationConstant.resize(15); }},
        {"legacy key upper", [](KeyMaterial& m) { m.legacyKey = "ABCDEFG"; }},
        {"v2 key short", [](KeyMaterial& m) { m.legacyV2Key = "short"; }},
        {"alphabet repeats", [](KeyMaterial& m) { m.legacyV2Alphabet[0] = m.legacyV2Alphabet[1]; }},
        {"agent MAC key short", [](KeyMaterial& m) { m.agentMacKey.resize(31); }},
    };
    for (const Case& c : cases) {
        KeyMaterial m = testMaterial();
        c.spoil(m);
        KeyStore ks;
        EXPECT_FALSE(ks.initWith(m)) << c.name;
        EXPECT_TRUE(ks.isInitialized()) << c.name;
        EXPECT_FALSE(ks.isReady()) << c.name;
        EXPECT_TRUE(ks.documentKey().empty()) << c.name;
        EXPECT_FALSE(ks.initWith(testMaterial())) << c.name << ": the first result stands";
    }
}

TEST(KeyStore, OverrideFileReplacesDefaults) {
    cv_test::TempDir dir;
    const std::string path = dir.file(KeyStore::kOverrideFileName);
    writeKeyFile(path,
                 R"({"seed":"AAECAwQFBgcICQoLDA0ODw==","derivation_constant":"101112131415161718191A1B1C1D1E1F",)"
                 R"("legacy_key":"k3y0001","agent_mac_key":")" + std::string(64, 'A') + R"("})",
                 0600);
    KeyStore ks;
    ASSERT_TRUE(ks.init(dir.path()));
    EXPECT_EQ(hex(ks.documentKey()), "630dcd2966c4336691125448bbb25b4f");
    EXPECT_EQ(ks.legacyKey(), "k3y0001");
    EXPECT_EQ(ks.agentMacKey(), std::string(32, '\xaa'));
    EXPECT_EQ(ks.legacyV2Key(), KeyMaterial::builtIn().legacyV2Key);  // not overridden
    // Without the field, the built-in MAC key: the console and the agent share it.
    KeyStore builtIn;
    ASSERT_TRUE(builtIn.init(""));
    EXPECT_EQ(builtIn.agentMacKey(), KeyMaterial::builtIn().agentMacKey);
    EXPECT_EQ(builtIn.agentMacKey().size(), KeyStore::kAgentMacKeyLen);
}

TEST(KeyStore, OverrideFileIsRefusedUnlessOwnerOnlyAndWellFormed) {
    struct Case { const char* name; const char* json; mode_t mode; };
    const Case cases[] = {
        {"group readable", R"({"legacy_key":"k3y0001"})", 0640},
        {"world readable", R"({"legacy_key":"k3y0001"})", 0604},
        {"not json", "seed=abc", 0600},
        {"not an object", "[]", 0600},
        {"field not text", R"({"legacy_key":7})", 0600},
        {"bad constant", R"({"derivation_constant":"xyz"})", 0600},
        {"bad seed", R"({"seed":"@@@@"})", 0600},
        {"bad alphabet", R"({"legacy_v2_alphabet":"abc"})", 0600},
        {"agent MAC key too short", R"({"agent_mac_key":"00112233"})", 0600},
        {"agent MAC key not hex", R"({"agent_mac_key":")" "zz" "00112233445566778899aabbccddeeff00112233445566778899aabbccddee"
                                  R"("})", 0600},
    };
    for (const Case& c : cases) {
        cv_test::TempDir dir;
        writeKeyFile(dir.file(KeyStore::kOverrideFileName), c.json, c.mode);
        KeyStore ks;
        EXPECT_FALSE(ks.init(dir.path())) << c.name;
        EXPECT_TRUE(ks.documentKey().empty()) << c.name;
        EXPECT_TRUE(ks.legacyKey().empty()) << c.name;
    }
}

TEST(LegacyDoc, DecodesDocumentsOfTheConfiguredKeyAndAlphabet) {
    const KeyMaterial m = KeyMaterial::builtIn();
    for (const std::string& data : {std::string("{\"paper\":\"v2\"}"), std::string("a"), std::string("ab"),
                                    std::string(300, '\x7f') + "tail"}) {
        const std::string text = legacyEncode(data, m.legacyV2Key, m.legacyV2Alphabet);
        std::string out;
        ASSERT_TRUE(LegacyDoc::decode(text, &out, m.legacyV2Key, m.legacyV2Alphabet)) << data;
        EXPECT_EQ(out, data);
        // The process-wide store holds the same built-in settings.
        ASSERT_TRUE(LegacyDoc::decode(text, &out)) << data;
        EXPECT_EQ(out, data);
    }
    // Another key gives something else (or nothing): the key is really used.
    const std::string text = legacyEncode("secret exam text", m.legacyV2Key, m.legacyV2Alphabet);
    std::string out;
    LegacyDoc::decode(text, &out, "OtherKey123", m.legacyV2Alphabet);
    EXPECT_NE(out, "secret exam text");
}

TEST(LegacyDoc, EdgeCases) {
    const KeyMaterial m = KeyMaterial::builtIn();
    const std::string body = legacyEncode("first part", m.legacyV2Key, m.legacyV2Alphabet);
    std::string out = "stale";

    EXPECT_TRUE(LegacyDoc::decode("", &out, m.legacyV2Key, m.legacyV2Alphabet));
    EXPECT_TRUE(out.empty());

    EXPECT_FALSE(LegacyDoc::decode(body + "\t", &out, m.legacyV2Key, m.legacyV2Alphabet));
    EXPECT_FALSE(LegacyDoc::decode(std::string("\x80") + body, &out, m.legacyV2Key, m.legacyV2Alphabet));

    // Decoding stops at the line break after the base64 part.
    const std::string more = legacyEncode("second part", m.legacyV2Key, m.legacyV2Alphabet);
    ASSERT_TRUE(LegacyDoc::decode(body + "\r\n" + more, &out, m.legacyV2Key, m.legacyV2Alphabet));
    EXPECT_EQ(out, "first part");

    // Characters outside the alphabet are kept, and "=", "\n" are not base64 data.
    EXPECT_FALSE(LegacyDoc::decode("==\n=", &out, m.legacyV2Key, m.legacyV2Alphabet));
    EXPECT_TRUE(out.empty());
}

TEST(LegacyDoc, DecodeFile) {
    const KeyMaterial m = KeyMaterial::builtIn();
    cv_test::TempDir dir;
    cv_test::writeFile(dir.file("doc.v2"), legacyEncode("file content", m.legacyV2Key, m.legacyV2Alphabet));
    ASSERT_TRUE(LegacyDoc::decodeFile(dir.file("doc.v2"), dir.file("doc.txt")));
    EXPECT_EQ(cv_test::readFile(dir.file("doc.txt")), "file content");
    EXPECT_FALSE(LegacyDoc::decodeFile(dir.file("missing"), dir.file("x")));
    cv_test::writeFile(dir.file("bin"), std::string("\x01\x02", 2));
    EXPECT_FALSE(LegacyDoc::decodeFile(dir.file("bin"), dir.file("y")));
    EXPECT_FALSE(cv_test::fileExists(dir.file("y")));
}
