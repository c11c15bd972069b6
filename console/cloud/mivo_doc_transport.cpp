// TEMPORARY: see mivo_doc_transport.h.
#include "console/cloud/mivo_doc_transport.h"

namespace cv_mivo {

namespace {

bool notAvailable(std::string* error) {
    if (error) *error = "not available yet";
    return false;
}

} // namespace

bool MivoDocTransport::download(const std::string&, const std::string&, std::string* error) {
    return notAvailable(error);
}

bool MivoDocTransport::upload(const cv_op::UploadSpec&, std::string*, std::string* error) {
    return notAvailable(error);
}

bool MivoDocTransport::postJson(const std::string&, const nlohmann::json&, const std::map<std::string, std::string>&,
                                std::string*, std::string* error) {
    return notAvailable(error);
}

} // namespace cv_mivo
