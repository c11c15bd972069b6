#include "console/db/sqlcipher_page_crypto.h"

#include "common/gcrypt_init.h"
#include "common/qt/cv_log_qt.h"

#include <QVector>

#include <gcrypt.h>
#include <pthread.h>
#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <strings.h>

// libsqlcipher 3.x exports its provider table and these four calls without a header: the table is
// twenty entries, in this order (every operation takes the provider's context first).
extern "C" {
struct CvSqlCipherProvider {
    int (*activate)(void* ctx);
    int (*deactivate)(void* ctx);
    const char* (*get_provider_name)(void* ctx);
    int (*add_random)(void* ctx, void* buffer, int length);
    int (*random)(void* ctx, void* buffer, int length);
    int (*hmac)(void* ctx, unsigned char* key, int keySize, unsigned char* in, int inSize, unsigned char* in2,
                int in2Size, unsigned char* out);
    int (*kdf)(void* ctx, const unsigned char* pass, int passSize, unsigned char* salt, int saltSize, int workFactor,
               int keySize, unsigned char* key);
    int (*cipher)(void* ctx, int mode, unsigned char* key, int keySize, unsigned char* iv, unsigned char* in,
                  int inSize, unsigned char* out);
    int (*set_cipher)(void* ctx, const char* name);
    const char* (*get_cipher)(void* ctx);
    int (*get_key_sz)(void* ctx);
    int (*get_iv_sz)(void* ctx);
    int (*get_block_sz)(void* ctx);
    int (*get_hmac_sz)(void* ctx);
    int (*ctx_copy)(void* target, void* source);
    int (*ctx_cmp)(void* a, void* b);
    int (*ctx_init)(void** ctx);
    int (*ctx_free)(void** ctx);
    int (*fips_status)(void* ctx);
    const char* (*get_provider_version)(void* ctx);
};
void sqlcipher_activate(void);
CvSqlCipherProvider* sqlcipher_get_provider(void);
int sqlcipher_register_provider(CvSqlCipherProvider* provider);
void* sqlcipher_malloc(int size);
}

static_assert(sizeof(CvSqlCipherProvider) == 20 * sizeof(void*), "SQLCipher 3's provider table");

namespace cv_mivo {
namespace {

constexpr int kOk = SQLITE_OK;
constexpr int kError = SQLITE_ERROR;
constexpr int kAesKeyBytes = 32;
constexpr int kAesBlockBytes = 16;
constexpr int kSha1Bytes = 20;
constexpr int kMaxKeyBytes = 64;
constexpr int kPoolBytes = 4096;

// The stock provider as libsqlcipher set it up, taken once (the process then holds an activation
// for good, so libsqlcipher never frees or replaces the provider that serves the files).
CvSqlCipherProvider stock{};
bool stockTaken = false;
bool installed = false;

// Moved on in a forked child, so that no child hands out IVs its parent's pool holds too.
std::atomic<uint64_t> forkEpoch{1};
void afterForkInChild() { forkEpoch.fetch_add(1); }

bool takeStock() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sqlite3_initialize() != SQLITE_OK) return;
        sqlcipher_activate();
        const CvSqlCipherProvider* p = sqlcipher_get_provider();
        if (!p) return;
        stock = *p;
        stockTaken = stock.ctx_init && stock.ctx_free && stock.cipher && stock.hmac && stock.random &&
                     stock.set_cipher && stock.ctx_copy && stock.ctx_cmp;
    });
    return stockTaken;
}

// One cipher context of a codec (SQLCipher keeps one for reading and one for writing per file
// handle); used by one thread at a time, as its connection is.
struct PageCtx {
    void* base = nullptr;                         // the stock provider's context
    bool aes256cbc = false;                       // the cipher named is the one served here
    gcry_cipher_hd_t aes[2] = {nullptr, nullptr}; // [0] decrypts, [1] encrypts
    unsigned char aesKey[2][kAesKeyBytes] = {};
    bool aesKeyed[2] = {false, false};
    gcry_mac_hd_t mac = nullptr;
    unsigned char macKey[kMaxKeyBytes] = {};
    int macKeyBytes = -1;
    unsigned char pool[kPoolBytes] = {};
    int poolLeft = 0;
    uint64_t poolEpoch = 0;

    void forgetKeys() {
        aesKeyed[0] = aesKeyed[1] = false;
        macKeyBytes = -1;
        std::memset(aesKey, 0, sizeof aesKey);
        std::memset(macKey, 0, sizeof macKey);
    }
    ~PageCtx() {
        for (gcry_cipher_hd_t& h : aes)
            if (h) gcry_cipher_close(h);
        if (mac) gcry_mac_close(mac);
        forgetKeys();
        std::memset(pool, 0, sizeof pool);
    }
};

PageCtx* asCtx(void* ctx) { return static_cast<PageCtx*>(ctx); }

int pageCipher(void* ctx, int mode, unsigned char* key, int keySize, unsigned char* iv, unsigned char* in, int inSize,
               unsigned char* out) {
    PageCtx* c = asCtx(ctx);
    if (!c->aes256cbc || keySize != kAesKeyBytes || inSize < 0 || inSize % kAesBlockBytes != 0 ||
        (mode != 0 && mode != 1))
        return stock.cipher(c->base, mode, key, keySize, iv, in, inSize, out);
    gcry_cipher_hd_t& h = c->aes[mode];
    if (!h && gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_CBC, 0) != 0) {
        h = nullptr;
        return kError;
    }
    if (!c->aesKeyed[mode] || std::memcmp(c->aesKey[mode], key, kAesKeyBytes) != 0) {
        c->aesKeyed[mode] = false;
        if (gcry_cipher_setkey(h, key, kAesKeyBytes) != 0) return kError;
        std::memcpy(c->aesKey[mode], key, kAesKeyBytes);
        c->aesKeyed[mode] = true;
    }
    if (gcry_cipher_setiv(h, iv, kAesBlockBytes) != 0) return kError;
    const gcry_error_t err = mode == 1 ? gcry_cipher_encrypt(h, out, size_t(inSize), in, size_t(inSize))
                                       : gcry_cipher_decrypt(h, out, size_t(inSize), in, size_t(inSize));
    return err == 0 ? kOk : kError;
}

int pageHmac(void* ctx, unsigned char* key, int keySize, unsigned char* in, int inSize, unsigned char* in2, int in2Size,
             unsigned char* out) {
    PageCtx* c = asCtx(ctx);
    if (in == nullptr) return kError;
    if (keySize <= 0 || keySize > kMaxKeyBytes || inSize < 0 || in2Size < 0 || (in2Size > 0 && in2 == nullptr))
        return stock.hmac(c->base, key, keySize, in, inSize, in2, in2Size, out);
    if (!c->mac && gcry_mac_open(&c->mac, GCRY_MAC_HMAC_SHA1, 0, nullptr) != 0) {
        c->mac = nullptr;
        return kError;
    }
    if (c->macKeyBytes != keySize || std::memcmp(c->macKey, key, size_t(keySize)) != 0) {
        c->macKeyBytes = -1;
        if (gcry_mac_setkey(c->mac, key, size_t(keySize)) != 0) return kError;
        std::memcpy(c->macKey, key, size_t(keySize));
        c->macKeyBytes = keySize;
    } else if (gcry_mac_reset(c->mac) != 0) {
        return kError;
    }
    if (gcry_mac_write(c->mac, in, size_t(inSize)) != 0) return kError;
    if (in2Size > 0 && gcry_mac_write(c->mac, in2, size_t(in2Size)) != 0) return kError;
    size_t length = kSha1Bytes;
    if (gcry_mac_read(c->mac, out, &length) != 0 || length != size_t(kSha1Bytes)) {
        // The next call must not go on from a half-read MAC.
        c->macKeyBytes = -1;
        return kError;
    }
    return kOk;
}

int pageRandom(void* ctx, void* buffer, int length) {
    PageCtx* c = asCtx(ctx);
    if (length <= 0 || length > kPoolBytes / 8) return stock.random(c->base, buffer, length);
    const uint64_t epoch = forkEpoch.load(std::memory_order_relaxed);
    if (c->poolLeft < length || c->poolEpoch != epoch) {
        c->poolLeft = 0;
        if (stock.random(c->base, c->pool, kPoolBytes) != kOk) return kError;
        c->poolLeft = kPoolBytes;
        c->poolEpoch = epoch;
    }
    unsigned char* from = c->pool + (kPoolBytes - c->poolLeft);
    std::memcpy(buffer, from, size_t(length));
    std::memset(from, 0, size_t(length));
    c->poolLeft -= length;
    return kOk;
}

int ctxInit(void** ctx) {
    PageCtx* c = new (std::nothrow) PageCtx;
    if (!c) return SQLITE_NOMEM;
    const int rc = stock.ctx_init(&c->base);
    if (rc != kOk) {
        if (c->base) stock.ctx_free(&c->base);
        delete c;
        *ctx = nullptr;
        return rc;
    }
    *ctx = c;
    return kOk;
}

int ctxFree(void** ctx) {
    PageCtx* c = asCtx(*ctx);
    int rc = kOk;
    if (c) {
        if (c->base) rc = stock.ctx_free(&c->base);
        delete c;
    }
    *ctx = nullptr;
    return rc;
}

int ctxCopy(void* target, void* source) {
    PageCtx* t = asCtx(target);
    const PageCtx* s = asCtx(source);
    const int rc = stock.ctx_copy(t->base, s->base);
    t->aes256cbc = s->aes256cbc;
    t->forgetKeys();
    return rc;
}

int ctxCmp(void* a, void* b) { return stock.ctx_cmp(asCtx(a)->base, asCtx(b)->base); }

int setCipher(void* ctx, const char* name) {
    PageCtx* c = asCtx(ctx);
    const int rc = stock.set_cipher(c->base, name);
    c->aes256cbc = rc == kOk && name && strcasecmp(name, "aes-256-cbc") == 0;
    c->forgetKeys();
    return rc;
}

int activate(void* ctx) { return stock.activate ? stock.activate(ctx ? asCtx(ctx)->base : nullptr) : kOk; }
int deactivate(void* ctx) { return stock.deactivate ? stock.deactivate(ctx ? asCtx(ctx)->base : nullptr) : kOk; }
const char* providerName(void* ctx) { return stock.get_provider_name(asCtx(ctx)->base); }
int addRandom(void* ctx, void* buffer, int length) { return stock.add_random(asCtx(ctx)->base, buffer, length); }
int kdf(void* ctx, const unsigned char* pass, int passSize, unsigned char* salt, int saltSize, int workFactor,
        int keySize, unsigned char* key) {
    return stock.kdf(asCtx(ctx)->base, pass, passSize, salt, saltSize, workFactor, keySize, key);
}
const char* cipherName(void* ctx) { return stock.get_cipher(asCtx(ctx)->base); }
int keySize(void* ctx) { return stock.get_key_sz(asCtx(ctx)->base); }
int ivSize(void* ctx) { return stock.get_iv_sz(asCtx(ctx)->base); }
int blockSize(void* ctx) { return stock.get_block_sz(asCtx(ctx)->base); }
int hmacSize(void* ctx) { return stock.get_hmac_sz(asCtx(ctx)->base); }
int fipsStatus(void* ctx) { return stock.fips_status(asCtx(ctx)->base); }
const char* providerVersion(void* ctx) { return stock.get_provider_version(asCtx(ctx)->base); }

// A context of the stock provider or of this one, set to AES-256-CBC, freed at the end of scope.
struct ScopedCtx {
    explicit ScopedCtx(bool fast) : fast(fast) {
        ok = (fast ? ctxInit(&ctx) : stock.ctx_init(&ctx)) == kOk && ctx &&
             (fast ? setCipher(ctx, "aes-256-cbc") : stock.set_cipher(ctx, "aes-256-cbc")) == kOk;
    }
    ~ScopedCtx() {
        if (ctx) fast ? ctxFree(&ctx) : stock.ctx_free(&ctx);
    }
    bool fast;
    bool ok = false;
    void* ctx = nullptr;
};

// Each call run by `run` on one context of the stock provider or of this one, in order; empty when no
// context could be made.
template <class Call, class Run> QList<QByteArray> onOneContext(bool fast, const QList<Call>& calls, Run run) {
    QList<QByteArray> out;
    if (!takeStock()) return out;
    ScopedCtx c(fast);
    if (!c.ok) return out;
    for (Call call : calls) out << run(c.ctx, call);
    return out;
}

unsigned char* bytesOf(QByteArray& b) { return reinterpret_cast<unsigned char*>(b.data()); }

QList<QByteArray> cipherCalls(bool fast, const QList<PageCipherCall>& calls) {
    return onOneContext(fast, calls, [fast](void* ctx, PageCipherCall& call) {
        QByteArray result(call.in.size(), '\0');
        const int rc = call.iv.size() != kAesBlockBytes
                           ? kError
                           : (fast ? pageCipher : stock.cipher)(ctx, call.mode, bytesOf(call.key), call.key.size(),
                                                                bytesOf(call.iv), bytesOf(call.in), call.in.size(),
                                                                bytesOf(result));
        return rc == kOk ? result : QByteArray();
    });
}

QList<QByteArray> hmacCalls(bool fast, const QList<PageHmacCall>& calls) {
    return onOneContext(fast, calls, [fast](void* ctx, PageHmacCall& call) {
        QByteArray result(kSha1Bytes, '\0');
        const int rc =
            (fast ? pageHmac : stock.hmac)(ctx, bytesOf(call.key), call.key.size(), bytesOf(call.in), call.in.size(),
                                           bytesOf(call.in2), call.in2.size(), bytesOf(result));
        return rc == kOk ? result : QByteArray();
    });
}

// This provider gives what the stock one gives, on keys, IVs and pages of the sizes the files use.
bool agreesWithStock(QString* why) {
    ScopedCtx probe(false);
    if (!probe.ok) {
        *why = QStringLiteral("the stock provider's context could not be made");
        return false;
    }
    const char* name = stock.get_provider_name(probe.ctx);
    if (stock.get_key_sz(probe.ctx) != kAesKeyBytes || stock.get_iv_sz(probe.ctx) != kAesBlockBytes ||
        stock.get_block_sz(probe.ctx) != kAesBlockBytes || stock.get_hmac_sz(probe.ctx) != kSha1Bytes) {
        *why = QStringLiteral("unexpected sizes from provider %1").arg(QString::fromLatin1(name ? name : "?"));
        return false;
    }
    unsigned char bytes[kAesKeyBytes * 2 + kAesBlockBytes + 1024];
    gcry_randomize(bytes, sizeof bytes, GCRY_STRONG_RANDOM);
    const QByteArray key(reinterpret_cast<const char*>(bytes), kAesKeyBytes);
    const QByteArray macKey(reinterpret_cast<const char*>(bytes) + kAesKeyBytes, kAesKeyBytes);
    const QByteArray iv(reinterpret_cast<const char*>(bytes) + 2 * kAesKeyBytes, kAesBlockBytes);
    const QByteArray page(reinterpret_cast<const char*>(bytes) + 2 * kAesKeyBytes + kAesBlockBytes, 976);
    const QList<PageCipherCall> ciphers{{1, key, iv, page}, {0, key, iv, page}};
    const QList<QByteArray> mine = cipherCalls(true, ciphers);
    if (mine.size() != ciphers.size() || mine.contains(QByteArray()) || mine != cipherCalls(false, ciphers)) {
        *why = QStringLiteral("the page cipher differs from the stock provider's");
        return false;
    }
    const QList<PageHmacCall> macs{{macKey, page, QByteArray("\x01\x00\x00\x00", 4)},
                                   {macKey, page.left(512), QByteArray("\x02\x00\x00\x00", 4)}};
    const QList<QByteArray> myMacs = hmacCalls(true, macs);
    if (myMacs.size() != macs.size() || myMacs.contains(QByteArray()) || myMacs != hmacCalls(false, macs)) {
        *why = QStringLiteral("the page MAC differs from the stock provider's");
        return false;
    }
    return true;
}

} // namespace

bool installSqlCipherPageCrypto() {
    static std::once_flag once;
    std::call_once(once, [] {
        cv_common::ensureGcryptInitialized();
        if (!takeStock()) {
            CVLOGQT_WARN << "[DbManager] SQLCipher provider not found, page crypto left to libsqlcipher";
            return;
        }
        QString why;
        if (!agreesWithStock(&why)) {
            CVLOGQT_WARN << "[DbManager] page crypto left to libsqlcipher:" << why;
            return;
        }
        auto* p = static_cast<CvSqlCipherProvider*>(sqlcipher_malloc(int(sizeof(CvSqlCipherProvider))));
        if (!p) return;
        *p = stock;
        p->activate = activate;
        p->deactivate = deactivate;
        p->get_provider_name = providerName;
        p->add_random = addRandom;
        p->random = pageRandom;
        p->hmac = pageHmac;
        p->kdf = kdf;
        p->cipher = pageCipher;
        p->set_cipher = setCipher;
        p->get_cipher = cipherName;
        p->get_key_sz = keySize;
        p->get_iv_sz = ivSize;
        p->get_block_sz = blockSize;
        p->get_hmac_sz = hmacSize;
        p->ctx_copy = ctxCopy;
        p->ctx_cmp = ctxCmp;
        p->ctx_init = ctxInit;
        p->ctx_free = ctxFree;
        p->fips_status = fipsStatus;
        p->get_provider_version = providerVersion;
        pthread_atfork(nullptr, nullptr, afterForkInChild);
        sqlcipher_register_provider(p);
        installed = true;
    });
    return installed;
}

bool sqlCipherPageCryptoInstalled() { return installed; }

QList<QByteArray> runPageCiphers(bool stockProvider, const QList<PageCipherCall>& calls) {
    cv_common::ensureGcryptInitialized();
    return cipherCalls(!stockProvider, calls);
}

QList<QByteArray> runPageHmacs(bool stockProvider, const QList<PageHmacCall>& calls) {
    cv_common::ensureGcryptInitialized();
    return hmacCalls(!stockProvider, calls);
}

QList<QByteArray> drawPageRandom(int count, int size) {
    const QList<QByteArray> out =
        onOneContext(true, QList<int>(QVector<int>(count, size).toList()), [](void* ctx, int n) {
            QByteArray block(n, '\0');
            return pageRandom(ctx, block.data(), n) == kOk ? block : QByteArray();
        });
    return out.contains(QByteArray()) ? QList<QByteArray>() : out;
}

} // namespace cv_mivo
