/* The installer's php.ini filter on arbitrary file content: the rewritten file keeps, in
 * order, exactly the lines that hold none of the agent's texts. */
#include "constants.h"
#include "installer.h"
#include "utilityfunctions.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

static std::string ini_path;

static void folder_remove(void)
{
    unlink(ini_path.c_str());
    rmdir(ini_path.substr(0, ini_path.rfind('/')).c_str());
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* The filter writes through a new file and a rename, with a sync: memory-backed
     * storage keeps that from bounding the run. */
    static char folder[] = "/dev/shm/wyr-fuzz-ini-XXXXXX";
    if (!mkdtemp(folder)) {
        return 1;
    }
    ini_path = std::string(folder) + "/php.ini";
    atexit(folder_remove);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string content((const char *)data, size);
    std::vector<std::string> texts(uninstallRemovalTexts, uninstallRemovalTexts + uninstallRemovalTextCount);
    std::string error;
    if (!ReplaceFileContent(ini_path, content, 0600, false, error))
        abort();

    std::vector<std::string> lines;
    bool readable = SplitLines(content, lines, error);
    bool done = RemoveLineFromFileIfContains(ini_path, texts, error);
    if (done != readable)
        abort();
    std::string after;
    if (!ReadWholeFile(ini_path, after, error))
        abort();
    if (!done) {
        if (after != content)
            abort(); /* a file it cannot read stays as it was */
        return 0;
    }
    std::string expected;
    for (const std::string &line : lines) {
        bool agents = false;
        for (const std::string &text : texts) {
            agents = agents || line.find(text) != std::string::npos;
        }
        if (!agents) {
            expected += line + "\n";
        }
    }
    if (after != expected)
        abort();
    return 0;
}
