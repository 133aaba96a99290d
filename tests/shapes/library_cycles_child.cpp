// dlopen/dlclose cycles of a module that brings libcamcfgserver and libutils
// in with it (LibraryCycleModule.cpp), each cycle an Init and an UnInit on
// this thread. The program links neither library, so that both unload with
// the module; the fake driver is linked in front of the C library, so that
// Init opens a device and starts the event loop.
//
//   library_cycles_child <cycles>
//
// The module is the one built with it (CAMCFG_CYCLE_MODULE_PATH).
// Prints, for process_shapes_test:
//   "Init returned 0 in N of N cycles"
//   "libutils still loaded after dlclose: K of N cycles" (and the same of
//   libcamcfgserver)
//   "descriptors after the cycles: D more than before"
// and notes ("# ...") with the counts and the libraries' paths. Exit code 2
// for a bad command line, 1 when the module cannot be loaded. The library's
// own lines are dropped: each load of liblog gets a logger that discards.
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "FakeDriver.h"

// liblog's, without linking liblog: it comes with the module.
struct __android_logger_data;

namespace {

void Print(const std::string& text) {
    const std::string line = text + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

long DescriptorCount() {
    DIR* entries = ::opendir("/proc/self/fd");
    if (entries == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(entries);
    // Less the one opendir holds while it counts.
    return count - 1;
}

// The path under which a loaded object whose file name starts with `name`
// was loaded; empty when none is.
std::string LoadedPath(const char* name) {
    struct Search {
        const char* name;
        std::string path;
    } search{name, {}};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            const char* slash = std::strrchr(info->dlpi_name, '/');
            const char* file = slash != nullptr ? slash + 1 : info->dlpi_name;
            if (std::strncmp(file, s->name, std::strlen(s->name)) != 0) return 0;
            s->path = info->dlpi_name;
            return 1;
        },
        &search);
    return search.path;
}

void Discard(const struct __android_logger_data*, const char*) {}

// liblog comes and goes with the module: its logger is set anew each load.
void SilenceTheLog(void* module) {
    using SetLogger = void (*)(void (*)(const struct __android_logger_data*, const char*));
    auto set = reinterpret_cast<SetLogger>(::dlsym(module, "__android_log_set_logger"));
    if (set != nullptr) set(Discard);
}

bool StillLoaded(const std::string& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const char* module = CAMCFG_CYCLE_MODULE_PATH;
    const int cycles = std::atoi(argv[1]);
    if (cycles <= 0) return 2;
    camcfg::test::FakeDriver().reset();
    camcfg::test::FakeDriver().setRecording(false);

    const long before = DescriptorCount();
    int initialised = 0;
    int utilsLoaded = 0;
    int libraryLoaded = 0;
    std::string utils;
    std::string library;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        void* handle = ::dlopen(module, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            Print(std::string("# dlopen: ") + ::dlerror());
            return 1;
        }
        SilenceTheLog(handle);
        auto run = reinterpret_cast<int (*)()>(::dlsym(handle, "camcfg_module_cycle"));
        if (run != nullptr && run() == 0) ++initialised;
        utils = LoadedPath("libutils.so");
        library = LoadedPath("libcamcfgserver.so");
        ::dlclose(handle);
        if (!utils.empty() && StillLoaded(utils)) ++utilsLoaded;
        if (!library.empty() && StillLoaded(library)) ++libraryLoaded;
    }
    const long after = DescriptorCount();

    const std::string of = " of " + std::to_string(cycles) + " cycles";
    Print("# libutils: " + utils + ", libcamcfgserver: " + library);
    Print("# descriptors before the cycles " + std::to_string(before) + ", after " +
          std::to_string(after));
    Print("Init returned 0 in " + std::to_string(initialised) + of);
    Print("libutils still loaded after dlclose: " + std::to_string(utilsLoaded) + of);
    Print("libcamcfgserver still loaded after dlclose: " + std::to_string(libraryLoaded) + of);
    Print("descriptors after the cycles: " + std::to_string(after - before) + " more than before");
    return 0;
}
