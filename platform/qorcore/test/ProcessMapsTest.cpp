#include "qorcore/ProcessMaps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

std::string NameOf(const ProcessMaps& maps, const ProcessMaps::Mapping& m)
{
    std::size_t length = 0;
    const char* name = maps.Name(m, length);
    return std::string(name, length);
}

// An executable with its usual four mappings and .bss, a library whose path holds blanks
// and that was deleted, a data file mapped without code, and the stack.
const char kMaps[] =
    "55d0a0000000-55d0a0002000 r--p 00000000 08:01 1001                       /opt/qor/bin/worker\n"
    "55d0a0002000-55d0a0008000 r-xp 00002000 08:01 1001                       /opt/qor/bin/worker\n"
    "55d0a0008000-55d0a000a000 r--p 00008000 08:01 1001                       /opt/qor/bin/worker\n"
    "55d0a000a000-55d0a000b000 rw-p 0000a000 08:01 1001                       /opt/qor/bin/worker\n"
    "55d0a000b000-55d0a000c000 rw-p 00000000 00:00 0 \n"
    "7f0000000000-7f0000001000 r--p 00000000 08:01 2002                       /opt/my libs/libx.so (deleted)\n"
    "7f0000001000-7f0000003000 r-xp 00001000 08:01 2002                       /opt/my libs/libx.so (deleted)\n"
    "7f0000010000-7f0000020000 r--s 00000000 08:01 3003                       /var/data/table.bin\n"
    "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                          [stack]";

TEST(ProcessMapsTest, ParsesMappingsAndGroupsModulesEvenWhenLinesArriveInPieces)
{
    auto maps = std::make_unique<ProcessMaps>();
    maps->Clear();
    const std::string text = kMaps;
    const std::size_t cut = text.find("libx.so") + 3; // a line split between two reads
    maps->Feed(text.data(), cut);
    maps->Feed(text.data() + cut, text.size() - cut);
    maps->Finish(); // the last line has no newline

    ASSERT_EQ(maps->Count(), 9u);
    const auto& code = maps->At(1);
    EXPECT_EQ(code.start, 0x55d0a0002000u);
    EXPECT_EQ(code.end, 0x55d0a0008000u);
    EXPECT_EQ(code.offset, 0x2000u);
    EXPECT_EQ(code.inode, 1001u);
    EXPECT_TRUE(code.readable && code.executable && !code.writable);
    EXPECT_EQ(NameOf(*maps, maps->At(4)), "");
    EXPECT_EQ(NameOf(*maps, maps->At(5)), "/opt/my libs/libx.so (deleted)");
    EXPECT_EQ(NameOf(*maps, maps->At(8)), "[stack]");

    EXPECT_EQ(maps->Find(0x55d0a0007fff), &maps->At(1));
    EXPECT_EQ(maps->Find(0x55d0a0008000), &maps->At(2));
    EXPECT_EQ(maps->Find(0x7f0000005000), nullptr); // in a gap
    EXPECT_EQ(maps->FindAtOrAbove(0x7f0000005000), &maps->At(7));
    EXPECT_TRUE(maps->IsReadable(0x55d0a0000000, 0x2000));
    EXPECT_FALSE(maps->IsReadable(0x55d0a0001000, 0x2000)); // runs into the next mapping
    EXPECT_FALSE(maps->IsReadable(0x7f0000005000, 1));

    std::size_t cursor = 0;
    ProcessMaps::Module module{};
    ASSERT_TRUE(maps->NextModule(cursor, module));
    EXPECT_EQ(module.start, 0x55d0a0000000u);
    EXPECT_EQ(module.end, 0x55d0a000b000u); // without the anonymous .bss after it
    EXPECT_EQ(NameOf(*maps, maps->At(module.firstMapping)), "/opt/qor/bin/worker");
    ASSERT_TRUE(maps->NextModule(cursor, module));
    EXPECT_EQ(module.start, 0x7f0000000000u);
    EXPECT_EQ(module.end, 0x7f0000003000u);
    EXPECT_FALSE(maps->NextModule(cursor, module)) << "a data file or the stack is no module";
}

TEST(ProcessMapsTest, ReadsThisProcess)
{
    auto maps = std::make_unique<ProcessMaps>();
    ASSERT_TRUE(maps->Read());
    int local = 0;
    const ProcessMaps::Mapping* stack = maps->Find(reinterpret_cast<std::uintptr_t>(&local));
    ASSERT_NE(stack, nullptr);
    EXPECT_TRUE(stack->readable && stack->writable);
    const ProcessMaps::Mapping* code = maps->Find(reinterpret_cast<std::uintptr_t>(&NameOf));
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(code->executable);
}

} // namespace
