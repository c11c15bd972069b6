#include "console/httpsvr/byte_range.h"

#include <QFile>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cv_httpsvr {

namespace {

constexpr qint64 kPieceBytes = 65536;

bool parseDecimal(const QString& text, qint64* value) {
    bool ok = false;
    const qint64 v = text.toLongLong(&ok, 10);
    if (ok) *value = v;
    return ok;
}

// An open file read front to back while the reply streams; closed with the last reference.
struct FileReader {
    int fd = -1;
    std::vector<char> buffer;
    ~FileReader() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

ByteRangeResult parseByteRange(const QString& header, qint64 fileSize, qint64* start,
                               qint64* length) {
    if (start) *start = 0;
    if (length) *length = -1;

    const QString trimmed = header.trimmed();
    if (trimmed.isEmpty()) return ByteRangeResult::NoRange;
    if (!trimmed.toLower().startsWith(QLatin1String("bytes="))) return ByteRangeResult::Invalid;

    const QString rangeText = trimmed.mid(6).trimmed();
    if (rangeText.isEmpty() || rangeText.contains(QLatin1Char(',')) || !rangeText.contains(QLatin1Char('-'))) {
        return ByteRangeResult::Invalid;
    }
    const int dash = rangeText.indexOf(QLatin1Char('-'));
    const QString firstText = rangeText.left(dash).trimmed();
    const QString lastText = rangeText.mid(dash + 1).trimmed();

    if (!firstText.isEmpty()) {
        qint64 first = 0;
        if (!parseDecimal(firstText, &first) || first < 0) return ByteRangeResult::Invalid;
        qint64 len = -1;
        if (!lastText.isEmpty()) {
            qint64 last = 0;
            if (!parseDecimal(lastText, &last) || last < first) return ByteRangeResult::Invalid;
            len = last - first + 1;
        }
        if (fileSize >= 0) {
            if (fileSize == 0 || first >= fileSize) return ByteRangeResult::Invalid;
            if (len < 0 || len > fileSize - first) len = fileSize - first;
        }
        if (start) *start = first;
        if (length) *length = len;
        return ByteRangeResult::Satisfiable;
    }

    qint64 count = 0;
    if (lastText.isEmpty() || !parseDecimal(lastText, &count) || count < 1 || fileSize <= 0) {
        return ByteRangeResult::Invalid;
    }
    const qint64 from = count < fileSize ? fileSize - count : 0;
    if (start) *start = from;
    if (length) *length = fileSize - from;
    return ByteRangeResult::Satisfiable;
}

bool serveFileWithRange(const QString& filePath, RawResponse& res, QString* error, qint64 start,
                        qint64 length) {
    auto reader = std::make_shared<FileReader>();
    const QByteArray native = QFile::encodeName(filePath);
    reader->fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (reader->fd < 0 || ::fstat(reader->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error) *error = QStringLiteral("cannot open file: %1").arg(filePath);
        return false;
    }
    const qint64 size = static_cast<qint64>(st.st_size);

    if (rawHeader(res, "Content-Type").empty()) {
        setRawHeader(res, "Content-Type", "application/octet-stream");
    }
    setRawHeader(res, "Accept-Ranges", "bytes");
    setRawHeader(res, "Connection", "close");

    qint64 count = size;
    if (start == 0 && length < 0) {
        res.status = 200;
    } else {
        if (size <= 0 || start < 0 || start >= size) {
            writeRangeNotSatisfiable(res, size);
            return true;
        }
        count = length < 0 ? size - start : std::min(length, size - start);
        if (count <= 0) {
            writeRangeNotSatisfiable(res, size);
            return true;
        }
        res.status = 206;
        setRawHeader(res, "Content-Range",
                     "bytes " + std::to_string(start) + "-" + std::to_string(start + count - 1) +
                         "/" + std::to_string(size));
    }
    res.reason.clear();

    if (count == 0) {
        // An empty file sent whole; the library adds "Content-Length: 0".
        setRawBody(res, std::string());
        return true;
    }
    if (start != 0 && ::lseek(reader->fd, static_cast<off_t>(start), SEEK_SET) < 0) {
        if (error) *error = QStringLiteral("seek failed at offset %1").arg(start);
        return false;
    }

    // The library adds "Content-Length" from the stream's length and pulls the pieces as it
    // sends them; a failed read aborts the reply and its connection.
    res.body.clear();
    res.is_chunked_content_provider_ = false;
    res.content_length_ = static_cast<size_t>(count);
    res.content_provider_ = [reader, count](size_t offset, size_t /*length*/,
                                            httplib::DataSink& sink) {
        const qint64 left = count - static_cast<qint64>(offset);
        if (left <= 0) return true;
        const size_t want = static_cast<size_t>(std::min(left, kPieceBytes));
        reader->buffer.resize(static_cast<size_t>(kPieceBytes));
        ssize_t n;
        do {
            n = ::read(reader->fd, reader->buffer.data(), want);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        return sink.write(reader->buffer.data(), static_cast<size_t>(n));
    };
    return true;
}

void writeRangeNotSatisfiable(RawResponse& res, qint64 fileSize) {
    const qint64 size = fileSize < 0 ? 0 : fileSize;
    res.status = 416;
    res.reason.clear();
    setRawHeader(res, "Content-Range", "bytes */" + std::to_string(size));
    setRawHeader(res, "Content-Type", "application/octet-stream");
    setRawHeader(res, "Connection", "close");
    setRawBody(res, std::string());
}

} // namespace cv_httpsvr
