// Bind values of the data-access objects.
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QVariant>

namespace cv_mivo {

// A text that binds as a text, never as NULL: a null QString would bind as SQL NULL, which a
// NOT NULL DEFAULT '' column refuses and "= ?" never matches.
inline QVariant bindText(const QString& text) {
    return text.isNull() ? QVariant(QStringLiteral("")) : QVariant(text);
}

// A text that is UTF-8 already, such as a JSON document's compact form: the driver binds it as
// TEXT as it is, where a QString is converted to UTF-8 first and a QByteArray binds as a BLOB.
// Read back, the column is a text like any other.
struct Utf8Text {
    QByteArray bytes;
};

} // namespace cv_mivo

Q_DECLARE_METATYPE(cv_mivo::Utf8Text)

namespace cv_mivo {

inline QVariant bindUtf8(const QByteArray& bytes) {
    return QVariant::fromValue(Utf8Text{bytes});
}

// The first value of the first row of a DbManager::query result, or an invalid variant.
inline QVariant firstValue(const QList<QVariant>& rows) {
    if (rows.isEmpty())
        return QVariant();
    const QVariantList row = rows.first().toList();
    return row.isEmpty() ? QVariant() : row.first();
}

} // namespace cv_mivo
