// Upgrade archives made with Debian's zip for the tests.
#ifndef ZELUPG_TESTS_ARCHIVES_H
#define ZELUPG_TESTS_ARCHIVES_H

#include <string>

namespace upgtest {

// A temporary directory of archives, removed with the object.
class ArchiveDir {
public:
    ArchiveDir();
    ~ArchiveDir();
    ArchiveDir(const ArchiveDir &) = delete;
    ArchiveDir &operator=(const ArchiveDir &) = delete;

    // A zip archive dir()/name holding member as its only entry, with content.
    std::string Zip(const std::string &name, const std::string &content, const std::string &member = "manifest.xml");
    // A plain file dir()/name.
    std::string File(const std::string &name, const std::string &content);
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

// A manifest naming version in the attribute "version" of "Packages".
std::string Manifest(const std::string &version);

} // namespace upgtest

#endif
