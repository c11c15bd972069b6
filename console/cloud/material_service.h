// Exam materials: copies each file an exam document refers to (office documents, media, pictures,
// archives, encrypted documents, student photos) once into the exam service's reserve folder
// (<service>/urlfile), publishes it in the console's served folder (static/urlfile/<serviceId>)
// and rewrites the reference to the console's material URL (the placeholder form of
// MivoPathCfg::materialHttpUrl). The pairs local URL -> remote URL go to material_url_map.
//
// Only http and https addresses are mirrored: any other scheme (file:, qrc:, ...) would make the
// downloader read a local file and publish it, so it fails like a failed download.
//
// Everything runs synchronously on the calling thread (the teacher's create request) and keeps
// no state; a file already present is reused, so running again repeats no download or copy.
#pragma once

#include <QMap>
#include <QString>

namespace cv_mivo {

// Local material URL -> remote URL, one per sync; inserting a present key replaces its value.
using MirroredMaterials = QMap<QString, QString>;

// The material URL of the mirrored file, or empty on any failure (logged as a warning).
QString mirrorMaterialUrl(const QString& url, const QString& userCode, const QString& serviceId);

// True when every material URL of `text` was mirrored; `out` then holds the text with each one
// replaced by its material URL. On false `out` is to be discarded; pairs added before the
// failure stay in `mirrored`.
bool mirrorMaterialsInText(const QString& text, const QString& userCode, const QString& serviceId, QString* out,
                           MirroredMaterials* mirrored);

struct MaterialSet {
    QMap<QString, QString> questions;   // question id -> JSON text (in) / localised text (out)
    QMap<QString, QString> papers;      // paper id -> JSON text (in) / localised text (out)
    QMap<QString, QString> photos;      // student code -> photo URL (in) / local file name (out)
};

class MaterialService {
public:
    static MaterialService& instance();

    // Checks the id pair, creates the reserve folder and localises the three sets into it
    // (bare local file names, at most 3 passes per text). Entries already written to `out`
    // stay there on failure.
    bool localizeAll(const QString& userCode, const QString& serviceId, const MaterialSet& in, MaterialSet* out);
};

} // namespace cv_mivo
