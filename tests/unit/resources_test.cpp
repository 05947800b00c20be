#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <zstd.h>

#include "codec/decompress.h"
#include "net/downloader.h"
#include "platform/os.h"

TEST(EmbeddedResources, CertificateBundleIsOneSizedFrameOfThePemFile) {
    auto bundle = platform::resource(114);
    ASSERT_FALSE(bundle.empty());
    std::ifstream in(CA_BUNDLE_PEM_FILE, std::ios::binary);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    EXPECT_EQ(ZSTD_getFrameContentSize(bundle.data(), bundle.size()), pem.size());
    Decompressed result = decompressBuffer(bundle.data(), bundle.size());
    ASSERT_TRUE(result) << describe(result.error);
    EXPECT_EQ(std::string(result.bytes.begin(), result.bytes.end()), pem);
    EXPECT_TRUE(platform::resource(999).empty());
}

TEST(EmbeddedResources, DownloaderHoldsTheDecompressedBundle) {
    Downloader downloader(platform::resource(114));
    std::string text(downloader.caBundle().begin(), downloader.caBundle().end());
    EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);

    const std::uint8_t garbage[] = {1, 2, 3, 4, 5};
    Downloader broken(garbage);
    EXPECT_TRUE(broken.caBundle().empty());
}
