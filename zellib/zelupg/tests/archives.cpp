/*
 * Makes the input files of the tests inside one temporary directory, which the destructor removes
 * with all its content. Zip writes the member through File, packs it in a work directory and moves
 * the archive to its final name.
 */
#include "archives.h"

#include "zeltest/temp_root.h"
#include "zelsys/runner.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace upgtest {

ArchiveDir::ArchiveDir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zelupg.XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, so tmpl holds the real name afterwards.
    if (!mkdtemp(&tmpl[0]))
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
}

ArchiveDir::~ArchiveDir()
{
    zeltest::RemoveTree(dir_);
}

std::string ArchiveDir::Zip(const std::string &name, const std::string &content, const std::string &member)
{
    // zip reads wildcards in its arguments: build under plain names, then rename
    const std::string work = dir_ + "/work";
    zeltest::MakeDirs(work);
    File("work/" + member, content);
    const std::string plain = work + "/archive.zip";
    // zip adds to an archive that already exists, so a leftover would bring in old members.
    remove(plain.c_str());
    // With -j the member is stored without its directory, as "manifest.xml" rather than under a
    // path.
    if (zel::RunProgram({"zip", "-q", "-j", "-X", plain, work + "/" + member}) != 0)
        throw std::runtime_error("zip failed");
    remove((work + "/" + member).c_str());
    const std::string path = dir_ + "/" + name;
    // An earlier archive of the same name is replaced, so tests can reuse one name.
    if (rename(plain.c_str(), path.c_str()) != 0)
        throw std::runtime_error("rename failed");
    return path;
}

std::string ArchiveDir::File(const std::string &name, const std::string &content)
{
    const std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
}

std::string Manifest(const std::string &version)
{
    return "<?xml version=\"1.0\"?>\n<Manifest>\n  <Packages version=\"" + version + "\">\n"
           "    <Package name=\"rootfs\"/>\n  </Packages>\n</Manifest>\n";
}

} // namespace upgtest
