// Bind values of the data-access objects.
#pragma once

#include <QString>
#include <QVariant>

namespace cv_mivo {

// A text that binds as a text, never as NULL: a null QString would bind as SQL NULL, which a
// NOT NULL DEFAULT '' column refuses and "= ?" never matches.
inline QVariant bindText(const QString& text) {
    return text.isNull() ? QVariant(QStringLiteral("")) : QVariant(text);
}

// The first value of the first row of a DbManager::query result, or an invalid variant.
inline QVariant firstValue(const QList<QVariant>& rows) {
    if (rows.isEmpty())
        return QVariant();
    const QVariantList row = rows.first().toList();
    return row.isEmpty() ? QVariant() : row.first();
}

} // namespace cv_mivo
