#include "common/qt/msg_catalog.h"

#include "common/qt/cv_log_qt.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QVector>

#include <cstdint>

namespace cv_common_qt {

namespace {

struct CatalogState {
    QMutex mutex;
    QHash<QString, MsgCatalog::Entry> exact;
    QHash<QString, QString> byEn;
    QVector<MsgCatalog::PrefixRule> prefixes;
    QHash<QString, QHash<QString, MsgCatalog::Entry>> scoped;
    uint32_t registerCount = 0;
    uint32_t duplicateOverwrites = 0;
    uint32_t scopedDuplicateOverwrites = 0;
};

CatalogState& state() {
    static CatalogState s;
    return s;
}

const QString& detailOrEnglish(const MsgCatalog::Entry& e) {
    return e.detail.isEmpty() ? e.en : e.detail;
}

const MsgCatalog::PrefixRule* firstPrefixRule(const CatalogState& s, const QString& input) {
    for (const MsgCatalog::PrefixRule& rule : s.prefixes) {
        if (!rule.prefix.isEmpty() && input.startsWith(rule.prefix, Qt::CaseSensitive)) return &rule;
    }
    return nullptr;
}

QString ruleKey(const MsgCatalog::PrefixRule& rule) {
    return rule.msgKey.isEmpty() ? rule.prefix : rule.msgKey;
}

QString ruleText(const MsgCatalog::PrefixRule& rule, const QString& input) {
    return rule.zhPrefix + input.mid(rule.prefix.size());
}

template <typename T>
void put(T* out, const T& value) {
    if (out) *out = value;
}

} // namespace

void MsgCatalog::registerEntry(const QString& msgKey, const QString& zh, const QString& en,
                               const QString& detail) {
    if (msgKey.isEmpty() || zh.isEmpty() || en.isEmpty()) {
        CVLOGQT_WARN << "MsgCatalog::registerEntry: skip (empty msgKey/zh/en)" << msgKey;
        return;
    }
    CatalogState& s = state();
    QMutexLocker lock(&s.mutex);
    auto it = s.exact.find(msgKey);
    const bool existed = it != s.exact.end();
    if (existed) {
        if (it->zh == zh && it->en == en && it->detail == detail) return;
        CVLOGQT_WARN << "MsgCatalog::registerEntry: duplicate msgKey, overwrite with different text"
                     << msgKey;
    }
    ++s.registerCount;
    if (existed) ++s.duplicateOverwrites;
    s.exact.insert(msgKey, Entry{zh, en, detail});
    if (!en.contains(QLatin1Char('%')) && en != zh && !s.byEn.contains(en)) s.byEn.insert(en, msgKey);
}

void MsgCatalog::registerPrefix(const QString& prefix, const QString& zhPrefix,
                                const QString& msgKey) {
    if (prefix.isEmpty() || zhPrefix.isEmpty()) {
        CVLOGQT_WARN << "MsgCatalog::registerPrefix: skip (empty prefix/zhPrefix)" << prefix;
        return;
    }
    CatalogState& s = state();
    QMutexLocker lock(&s.mutex);
    s.prefixes.append(PrefixRule{prefix, zhPrefix, msgKey});
}

void MsgCatalog::registerScopedEntry(const QString& scope, const QString& msgKey, const QString& zh,
                                     const QString& en, const QString& detail) {
    if (scope.isEmpty() || msgKey.isEmpty() || zh.isEmpty() || en.isEmpty()) {
        CVLOGQT_WARN << "MsgCatalog::registerScopedEntry: skip (empty scope/msgKey/zh/en)" << scope
                     << msgKey;
        return;
    }
    CatalogState& s = state();
    QMutexLocker lock(&s.mutex);
    QHash<QString, Entry>& map = s.scoped[scope];
    if (map.contains(msgKey)) {
        ++s.scopedDuplicateOverwrites;
        CVLOGQT_WARN << "MsgCatalog::registerScopedEntry: duplicate scope/msgKey, overwrite" << scope
                     << msgKey;
    }
    map.insert(msgKey, Entry{zh, en, detail});
}

bool MsgCatalog::lookup(const QString& input, QString* outText, QString* outMsgKey,
                        QString* outDetail) {
    const CatalogState& s = state();
    auto it = s.exact.constFind(input);
    if (it != s.exact.constEnd()) {
        put(outText, it->zh);
        put(outMsgKey, input);
        put(outDetail, detailOrEnglish(*it));
        return true;
    }
    auto en = s.byEn.constFind(input);
    if (en != s.byEn.constEnd()) {
        auto base = s.exact.constFind(en.value());
        if (base != s.exact.constEnd()) {
            put(outText, base->zh);
            put(outMsgKey, en.value());
            put(outDetail, detailOrEnglish(*base));
            return true;
        }
    }
    if (const PrefixRule* rule = firstPrefixRule(s, input)) {
        put(outText, ruleText(*rule, input));
        put(outMsgKey, ruleKey(*rule));
        return true;
    }
    put(outText, input);
    return false;
}

bool MsgCatalog::lookupScoped(const QString& scope, const QString& input, QString* outText,
                              QString* outMsgKey, QString* outDetail) {
    if (scope.isEmpty()) return lookup(input, outText, outMsgKey, outDetail);

    const CatalogState& s = state();
    static const QHash<QString, Entry> kNoScope;
    auto scopeIt = s.scoped.constFind(scope);
    const QHash<QString, Entry>& overrides = scopeIt != s.scoped.constEnd() ? *scopeIt : kNoScope;

    QString key;
    const Entry* base = nullptr;
    const PrefixRule* rule = nullptr;

    auto it = s.exact.constFind(input);
    if (it != s.exact.constEnd()) {
        key = input;
        base = &*it;
    } else if (auto own = overrides.constFind(input); own != overrides.constEnd()) {
        put(outText, own->zh);
        put(outMsgKey, input);
        put(outDetail, detailOrEnglish(*own));
        return true;
    } else if (auto en = s.byEn.constFind(input);
               en != s.byEn.constEnd() && s.exact.contains(en.value())) {
        key = en.value();
        base = &*s.exact.constFind(key);
    } else if ((rule = firstPrefixRule(s, input)) != nullptr) {
        key = ruleKey(*rule);
    } else {
        put(outText, input);
        return false;
    }

    auto over = overrides.constFind(key);
    if (over != overrides.constEnd()) {
        put(outText, over->zh);
        put(outMsgKey, key);
        put(outDetail, detailOrEnglish(*over));
        return true;
    }
    put(outMsgKey, key);
    if (rule) {
        put(outText, ruleText(*rule, input));
    } else {
        put(outText, base->zh);
        put(outDetail, detailOrEnglish(*base));
    }
    return true;
}

QString MsgCatalog::translate(const QString& input) {
    QString text;
    return lookup(input, &text) ? text : input;
}

void MsgCatalog::selfCheck() {
    CatalogState& s = state();
    QMutexLocker lock(&s.mutex);
    int noDetail = 0;
    for (auto it = s.exact.constBegin(); it != s.exact.constEnd(); ++it) {
        if (it->detail.isEmpty()) ++noDetail;
    }
    int scopedEntries = 0;
    int scopedMissingBase = 0;
    for (auto sc = s.scoped.constBegin(); sc != s.scoped.constEnd(); ++sc) {
        scopedEntries += sc->size();
        for (auto k = sc->constBegin(); k != sc->constEnd(); ++k) {
            if (!s.exact.contains(k.key())) ++scopedMissingBase;
        }
    }
    CVLOGQT_WARN << "MsgCatalog::selfCheck"
                 << "exactEntries=" << s.exact.size()
                 << "prefixEntries=" << s.prefixes.size()
                 << "byEnEntries=" << s.byEn.size()
                 << "noDetailEntries=" << noDetail
                 << "duplicateOverwrites=" << static_cast<unsigned int>(s.duplicateOverwrites)
                 << "registerCount=" << static_cast<unsigned int>(s.registerCount)
                 << "scopedEntries=" << scopedEntries
                 << "scopedScopes=" << s.scoped.size()
                 << "scopedMissingBase=" << scopedMissingBase
                 << "scopedDuplicateOverwrites="
                 << static_cast<unsigned int>(s.scopedDuplicateOverwrites);
}

} // namespace cv_common_qt
