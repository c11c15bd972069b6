// MsgCatalog: the console's process-wide table of user-facing texts.
//
// A dotted message key ("mivo.service.create.failed") carries a Chinese text, an English text and
// a developer note. Lookups hand out the Chinese text only; the English text serves as a
// reverse-lookup key (a raw English error text of a lower layer finds its key) and as the fallback
// of the detail output. Prefix rules turn raw texts such as "db open failed: <reason>" into a key
// and the Chinese prefix followed by the rest of the text. Scoped entries let one endpoint show
// its own text for a key.
//
// All registration happens on the GUI thread during start-up, before the HTTP server accepts
// connections; afterwards the tables are only read, and the lookups take no lock. Placeholders
// ("%1", "%2") are left for the caller to fill.
//
//   MsgCatalog::registerEntry("mivo.common.dbOpenFailed", zh, "db open failed", note);
//   QString text, key;
//   MsgCatalog::lookup("db open failed: disk I/O error", &text, &key);
#pragma once

#include <QString>

namespace cv_common_qt {

class MsgCatalog {
public:
    struct Entry {
        QString zh;       // user-facing text, may hold Qt placeholders
        QString en;       // English text of the same message
        QString detail;   // developer note; may be empty
    };

    struct PrefixRule {
        QString prefix;    // English beginning of a raw error text, case-sensitive
        QString zhPrefix;  // Chinese text that replaces the prefix
        QString msgKey;    // key reported for a match; empty means the prefix itself
    };

    MsgCatalog() = delete;

    // Stores (or replaces) an entry and indexes its English text when that text has no "%",
    // differs from the Chinese one and is not yet taken. Empty key, zh or en: skipped with a
    // warning. An identical re-registration changes nothing.
    static void registerEntry(const QString& msgKey, const QString& zh, const QString& en,
                              const QString& detail = QString());
    // Appends a prefix rule; the first matching rule wins.
    static void registerPrefix(const QString& prefix, const QString& zhPrefix,
                               const QString& msgKey = QString());
    // Stores an override of `msgKey` for one scope.
    static void registerScopedEntry(const QString& scope, const QString& msgKey, const QString& zh,
                                    const QString& en, const QString& detail = QString());

    // Resolves a key, a registered English text or a text with a registered prefix. On a miss
    // returns false with outText = input and the other outputs untouched. Outputs may be null.
    static bool lookup(const QString& input, QString* outText, QString* outMsgKey = nullptr,
                       QString* outDetail = nullptr);
    // As lookup, with the overrides of `scope` applied (an empty scope is a plain lookup).
    static bool lookupScoped(const QString& scope, const QString& input, QString* outText,
                             QString* outMsgKey = nullptr, QString* outDetail = nullptr);
    // The Chinese text for a key or English text, else the input unchanged.
    static QString translate(const QString& input);

    // Logs the table sizes and counters as one warning line.
    static void selfCheck();
};

} // namespace cv_common_qt
