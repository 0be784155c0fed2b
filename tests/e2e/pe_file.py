"""A small reader of 64-bit Windows executables (PE32+): the section table and
the resource tree, enough for the tests to check what the build put into
portavex.exe without trusting the tools that built it."""
import struct

RT_ICON = 3
RT_GROUP_ICON = 14
RT_VERSION = 16
RT_MANIFEST = 24


class PeFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, count, _, self.symbol_table, self.symbol_count, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise ValueError("not a PE32+ image")
        directories = struct.unpack_from("<I", data, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i) for i in range(directories)]
        strings = self.symbol_table + 18 * self.symbol_count
        self.sections = {}
        table = optional + optional_size
        for i in range(count):
            raw_name, virtual_size, address, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, table + 40 * i)
            name = raw_name.rstrip(b"\0").decode("ascii")
            if name.startswith("/"):  # a long name, kept in the COFF string table
                start = strings + int(name[1:])
                name = data[start:data.index(b"\0", start)].decode("ascii")
            self.sections[name] = (address, virtual_size, raw_offset, raw_size)

    def section_data(self, name):
        address, virtual_size, raw_offset, raw_size = self.sections[name]
        return self.data[raw_offset:raw_offset + min(virtual_size, raw_size)]

    def _offset(self, rva):
        for address, virtual_size, raw_offset, raw_size in self.sections.values():
            if address <= rva < address + max(virtual_size, raw_size):
                return raw_offset + rva - address
        raise ValueError("address %#x lies in no section" % rva)

    def resources(self):
        """Every resource as {(type, name, language): bytes}; names are numbers
        or texts."""
        rva, size = self.directories[2]
        if not size:
            return {}
        base = self._offset(rva)
        found = {}

        def walk(offset, path):
            named, numbered = struct.unpack_from("<HH", self.data, base + offset + 12)
            for i in range(named + numbered):
                key, target = struct.unpack_from("<II", self.data, base + offset + 16 + 8 * i)
                if key & 0x80000000:
                    start = base + (key & 0x7FFFFFFF)
                    length = struct.unpack_from("<H", self.data, start)[0]
                    key = self.data[start + 2:start + 2 + 2 * length].decode("utf-16-le")
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, path + (key,))
                else:
                    data_rva, data_size = struct.unpack_from("<II", self.data, base + target)
                    start = self._offset(data_rva)
                    found[path + (key,)] = self.data[start:start + data_size]

        walk(0, ())
        return found


def version_info(data):
    """A VS_VERSIONINFO resource as a tree of (key, value, children): text
    values are str, binary ones bytes."""

    def block(offset):
        length, value_length, kind = struct.unpack_from("<HHH", data, offset)
        end = offset + length
        key_end = offset + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[offset + 6:key_end].decode("utf-16-le")
        position = (key_end + 2 + 3) & ~3
        if kind == 1:
            value = data[position:position + 2 * value_length].decode("utf-16-le").rstrip("\0")
            position += 2 * value_length
        else:
            value = data[position:position + value_length]
            position += value_length
        children = []
        position = (position + 3) & ~3
        while position < end:
            child, child_end = block(position)
            children.append(child)
            position = (child_end + 3) & ~3
        return (key, value, children), end

    return block(0)[0]
