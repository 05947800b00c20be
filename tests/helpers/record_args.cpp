// Started by tests: writes its working folder and then its arguments, one per
// line, to the file named by RECORD_ARGS_OUT.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
    const char* out = std::getenv("RECORD_ARGS_OUT");
    if (!out)
        return 2;
    std::string tmp = std::string(out) + ".part";
    std::FILE* file = std::fopen(tmp.c_str(), "wb");
    if (!file)
        return 1;
    std::fprintf(file, "%s\n", std::filesystem::current_path().string().c_str());
    for (int i = 0; i < argc; ++i)
        std::fprintf(file, "%s\n", argv[i]);
    std::fclose(file);
    std::rename(tmp.c_str(), out);  // whole or not at all, for the polling test
    return 0;
}
