// Publishing into a release bucket tree (a folder served as the bucket's web root): every file
// below "corvelware_update/", each document beside its raw DER signature "<name>.sig".
//
//   corvelware_update/cv_updaters/{app}/{os-arch}/updater.json(.sig)        updater descriptor
//   corvelware_update/cv_updaters/{app}/{os-arch}/{version}_{build}/cv_updater   its payload
//   corvelware_update/{folder}/{app}/{channel}/{os-arch}/manifest.json(.sig) release manifest
//   corvelware_update/{folder}/{app}/{channel}/{version}/{os-arch}/{path}    its files and package
//
// where {folder} is "cv_agents" for student-agent releases and "cv_apps" for console releases.
// A manifest is checked with the programs' own parser before anything is written, so nothing is
// published that the programs would refuse.
#pragma once

#include "tools/release-tool/release_signer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cv_release {

struct ReleaseFileInput {
    std::string source;   // the file to publish
    std::string path;     // its relative path in the release (default: the source's file name)
    int32_t mode = 0;
};

struct ReleaseInput {
    std::string folder = "cv_agents";   // "cv_agents" or "cv_apps"
    std::string kind = "single_file";   // "single_file", "in_place", "reinstall"
    std::string app, channel, version, build, osArch;
    std::string entry;                  // default: the first file's path
    std::string sigKeyId = "release";
    std::string releaseTime;            // default: now, UTC, "YYYY-MM-DDThh:mm:ssZ"
    std::string notes;
    std::string policy;                 // empty: not written (prompt)
    std::string minAgentVersion;
    std::vector<ReleaseFileInput> files;
    std::vector<std::string> deletePaths;
    std::string packageSource;          // the package archive (required for in_place)
    std::string installerUrl, installerVersion, installerChannel;
    bool hasInstallerIsFull = false;
    bool installerIsFull = false;
};

struct UpdaterInput {
    std::string app = "cv_mivo";
    std::string osArch;
    std::string version, build;
    std::string payload;   // the updater program
    std::string baseUrl;   // the bucket's public base URL, for the descriptor's "url"
    std::string url;       // overrides the payload URL (the payload is still published)
};

struct PublishResult {
    std::string document;        // path of updater.json / manifest.json
    std::string documentBytes;   // what was signed
    std::string signature;       // path of the .sig
    std::vector<std::string> written;   // every file written, in order
    std::string payloadUrl;      // updater only
};

bool publishRelease(const std::string& bucketRoot, const ReleaseInput& input, const Sm2KeyPair& key,
                    PublishResult* result = nullptr, std::string* error = nullptr);
bool publishUpdater(const std::string& bucketRoot, const UpdaterInput& input, const Sm2KeyPair& key,
                    PublishResult* result = nullptr, std::string* error = nullptr);

// Signs the file `in` into `out` (raw DER).
bool signFile(const std::string& in, const std::string& out, const Sm2KeyPair& key, std::string* error = nullptr);

} // namespace cv_release
