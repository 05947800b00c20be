/*
 * Checks that resource 114 holds the certificate bundle as one zstd frame that unpacks to the
 * bytes of CA_BUNDLE_PEM_FILE, and that a Downloader built from it loads as many authorities as
 * that file has certificates.
 */
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <zstd.h>

#include "base/decompress.h"
#include "net/downloader.h"
#include "platform/resource.h"

TEST(EmbeddedResources, CertificateBundleIsOneSizedFrameOfThePemFile) {
    auto bundle = platform::resource(114);
    ASSERT_FALSE(bundle.empty());
    std::ifstream in(CA_BUNDLE_PEM_FILE, std::ios::binary);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // This reads the size from the frame header, where it stands only if the compressor recorded
    // it. Without it the call returns ZSTD_CONTENTSIZE_UNKNOWN and the comparison fails.
    EXPECT_EQ(ZSTD_getFrameContentSize(bundle.data(), bundle.size()), pem.size());
    base::Decompressed result = base::decompressBuffer(bundle.data(), bundle.size());
    ASSERT_TRUE(result) << base::describe(result.error);
    EXPECT_EQ(std::string(result.bytes.begin(), result.bytes.end()), pem);
    EXPECT_TRUE(platform::resource(999).empty());
}

TEST(EmbeddedResources, DownloaderTrustsEveryAuthorityOfTheBundle) {
    std::ifstream in(CA_BUNDLE_PEM_FILE, std::ios::binary);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t certificates = 0;
    // Only opening markers match, as an END line does not contain this string, so a certificate
    // counts once.
    for (auto at = pem.find("BEGIN CERTIFICATE"); at != std::string::npos; at = pem.find("BEGIN CERTIFICATE", at + 1))
        ++certificates;

    net::Downloader downloader(platform::resource(114));
    EXPECT_GT(certificates, 100u);
    EXPECT_EQ(downloader.trustedAuthorities(), certificates);

    // Bytes that are no bundle leave a Downloader with zero authorities.
    const std::uint8_t garbage[] = {1, 2, 3, 4, 5};
    net::Downloader broken(garbage);
    EXPECT_EQ(broken.trustedAuthorities(), 0u);
}
