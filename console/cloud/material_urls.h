// Material URLs in exam texts: finding them, naming their local copies, and localising a text.
//
// A material URL is an absolute http or https address whose path ends in one of the listed
// document, media, picture, archive or encrypted-document extensions (optionally "_enz"), not
// followed by a letter or "_"; a query or fragment after the extension is not part of it. The
// local copy of a URL is named from its SHA-256 digest and its extension, so the same URL always
// gets the same name and is fetched once per folder. Nothing here keeps state.
#pragma once

#include "common/qt/file_downloader.h"

#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace cv_mivo {

// The material-URL pattern, compiled once per process (case-insensitive).
const QRegularExpression& materialUrlRegex();

// The distinct material URLs of a text, in order of first appearance (case-sensitive distinctness).
QStringList extractMaterialUrls(const QString& text);

// 16 lower-case hex digits of SHA-256(URL), ".", and the lower-cased suffix of the URL's fully
// decoded path (after the last "." of the last segment; "bin" when that segment has no dot).
QString materialFileName(const QString& url);

// True for an absolute http or https URL with a host: the only kind the console mirrors.
bool isMirrorableUrl(const QString& url);

// The download settings of one material: 8000 ms per attempt, 3 retries, back-off 1000 ms, TLS
// verified; `keepExisting` makes a file already at the destination count as downloaded.
cv_common_qt::FileDownloader::Options materialDownloadOptions(bool keepExisting);

// The text with each material URL found in it replaced by its entry in `replacements` (URLs
// without an entry stay). Replacement goes match by match, so a URL that is the beginning of a
// longer one ("a.doc" and "a.docx", "a.png" and "a.png_enz") or sits inside one never breaks it.
QString replaceMaterialUrls(const QString& text, const QMap<QString, QString>& replacements);

// Downloads each material URL of `text` missing from `folder` and replaces every occurrence of a
// present or downloaded one by its bare local file name; up to maxPasses passes while a pass
// changes the text. A failed download leaves its URL in the text (and logs a warning).
QString localizeMaterialUrls(const QString& text, const QString& folder, int maxPasses);

} // namespace cv_mivo
