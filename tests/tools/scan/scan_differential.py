#!/usr/bin/env python3
"""The scanner's differential generator: files that hold a marker of our own in many formats,
nestings and mutations, each extracted by the outside tools (7z, bsdtar seekable and from a
pipe, unar, cabextract, arj, lhasa, nomarch, mtools, the stream tools, Python's tarfile and
zipfile), over and over on what they give. Wherever any of them gives the marker back, scan
must find it or say it could not scan; a clean verdict there is a finding.

  scan_differential.py --scan BUILD/bin/scan (--first N --count K | --seconds S)
                       [--findings DIR] [--jobs J]

Each input is made from its own seed, so a finding is made again by its number. The last line
sums up: inputs made, the formats used, what the judges gave back, scan's verdicts and the
disagreements. Exit status 1 on a disagreement.
"""
import argparse, collections, concurrent.futures, gzip, hashlib, io, os, random, shutil
import struct, subprocess, sys, tarfile, tempfile, time, zipfile, zlib

# The marker, put together here so no file holds it whole; the text hides it from the raw
# bytes of every compressed form (a near copy stands right before it).
MARKER = b'UPSIEVE-' + b'DIFF-' + b'MARKER-0815'
NDB = 'Upsieve.Test.Diff:0:*:' + MARKER.hex() + '\n'
WORDS = [b'board ', b'caller ', b'upload ', b'file ', b'sysop ', b'\r\n', b'door ', b'node ']


def payload(rng):
    text = b''.join(rng.choice(WORDS) for _ in range(rng.randrange(20, 400)))
    near = MARKER[:-1] + b'X'
    return text + b' first ' + near + b' then ' + MARKER + b' ' + text[:rng.randrange(1, 200)]


def clean_payload(rng):
    return b''.join(rng.choice(WORDS) for _ in range(rng.randrange(20, 200)))


def run(argv, cwd=None, data=None, timeout=20):
    try:
        p = subprocess.run(argv, cwd=cwd, input=data, capture_output=True, timeout=timeout)
        return p.returncode, p.stdout
    except (OSError, subprocess.TimeoutExpired):
        return -1, b''


class Maker:
    """Makes one container around named members in a scratch directory of its own."""

    def __init__(self, rng, scratch):
        self.rng = rng
        self.scratch = scratch

    def _dir(self):
        return tempfile.mkdtemp(dir=self.scratch)

    def _files(self, members):
        d = self._dir()
        for name, data in members:
            with open(os.path.join(d, name), 'wb') as f:
                f.write(data)
        return d

    def _tool(self, argv, members, out):
        d = self._files(members)
        rc, _ = run(argv, cwd=d)
        path = os.path.join(d, out)
        if rc != 0 or not os.path.exists(path):
            return None
        with open(path, 'rb') as f:
            return f.read()

    def _stream(self, argv, data):
        rc, out = run(argv, data=data)
        return out if rc == 0 and out else None

    # Containers of members.
    def zip(self, m):
        return self._tool(['zip', '-q', '-X', self.rng.choice(['-0', '-6', '-9']), 'o.zip'] +
                          [n for n, _ in m], m, 'o.zip')

    def pyzip(self, m):
        b = io.BytesIO()
        method = self.rng.choice([zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2,
                                  zipfile.ZIP_LZMA])
        with zipfile.ZipFile(b, 'w', method) as z:
            for n, d in m:
                z.writestr(n, d)
        return b.getvalue()

    def sevenzip(self, m):
        method = self.rng.choice(['-m0=lzma2', '-m0=lzma', '-m0=ppmd', '-m0=bzip2', '-m0=copy'])
        return self._tool(['7z', 'a', '-bd', '-bso0', method, 'o.7z'] + [n for n, _ in m], m,
                          'o.7z')

    def bsdtar(self, fmt):
        def make(m):
            return self._tool(['bsdtar', '--format', fmt, '-cf', 'o.out'] + [n for n, _ in m], m,
                              'o.out')
        return make

    def tar(self, m):
        return self._tool(['tar', 'cf', 'o.tar'] + [n for n, _ in m], m, 'o.tar')

    def cab(self, m):
        return self._tool(['gcab', '-c'] + (['-z'] if self.rng.random() < 0.5 else []) +
                          ['o.cab'] + [n for n, _ in m], m, 'o.cab')

    def arj(self, m):
        return self._tool(['arj', 'a', '-y', '-m' + str(self.rng.choice([0, 1, 4])), 'o.arj'] +
                          [n for n, _ in m], m, 'o.arj')

    def arj_encrypted(self, m):
        return self._tool(['arj', 'a', '-y', '-gsecret', 'o.arj'] + [n for n, _ in m], m,
                          'o.arj')

    def arc(self, m):
        return self._tool(['arc', 'a', 'o.arc'] + [n.upper() for n, _ in m],
                          [(n.upper(), d) for n, d in m], 'o.arc')

    def lha(self, m):
        # Stored members, headers of level 0, 1 or 2, attribute bytes as any writer sets them.
        level = self.rng.choice([0, 1, 2])
        attr = self.rng.choice([0x20, 0x20, 0x00, 0x01])
        out = b''
        for name, data in m:
            out += lha_member(level, attr, name.encode(), data)
        return out + b'\0'

    def fat(self, m):
        d = self._files(m)
        img = os.path.join(d, 'fat.img')
        if run(['mformat', '-C', '-i', img, '-f', '1440', '-c', '1', '::'])[0] != 0:
            return None
        if self.rng.random() < 0.5:  # a deleted file before, so clusters are fragmented
            run(['mcopy', '-i', img, os.path.join(d, m[0][0]), '::GAP.TXT'])
            run(['mcopy', '-i', img, os.path.join(d, m[0][0]), '::KEEP.TXT'])
            run(['mdel', '-i', img, '::GAP.TXT'])
        for name, _ in m:
            if run(['mcopy', '-i', img, os.path.join(d, name), '::' + name.upper()[:8]])[0]:
                return None
        with open(img, 'rb') as f:
            return f.read()

    def iso(self, m):
        d = self._files(m)
        rc, out = run(['genisoimage', '-quiet', '-o', '-', d])
        return out if rc == 0 else None

    # Streams around one member.
    def gzip(self, data):
        return gzip.compress(data, compresslevel=self.rng.choice([0, 1, 6, 9]), mtime=0)

    def stream(self, argv):
        return lambda data: self._stream(argv, data)

    def uu(self, data):
        return self._stream(['uuencode', 'part.bin'], data)


def lha_member(level, attr, name, data):
    def crc16(b):
        c = 0
        for x in b:
            c ^= x
            for _ in range(8):
                c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
        return c
    sizes = struct.pack('<II', len(data), len(data))
    if level in (0, 1):
        body = b'-lh0-' + sizes + struct.pack('<I', 0x5A210000) + bytes([attr, level, len(name)])
        body += name + struct.pack('<H', crc16(data))
        if level == 1:
            body += b'U' + struct.pack('<H', 0)
        return bytes([len(body), sum(body) & 0xFF]) + body + data
    ext = struct.pack('<H', 5) + b'\0\0\0' + struct.pack('<H', 3 + len(name)) + b'\x01' + name
    ext += struct.pack('<H', 0)
    h = bytearray(struct.pack('<H', 24 + len(ext)) + b'-lh0-' + sizes +
                  struct.pack('<I', 0x5FF00000) + bytes([attr, 2]) +
                  struct.pack('<H', crc16(data)) + b'U' + ext)
    h[27:29] = struct.pack('<H', crc16(bytes(h)))
    return bytes(h) + data


def formats(mk):
    """name -> (kind, maker): 'archive' makers take [(name, bytes)], 'stream' ones bytes."""
    return {
        'zip': ('archive', mk.zip), 'pyzip': ('archive', mk.pyzip), '7z': ('archive', mk.sevenzip),
        'tar': ('archive', mk.tar), 'pax': ('archive', mk.bsdtar('pax')),
        'cpio': ('archive', mk.bsdtar('cpio')), 'newc': ('archive', mk.bsdtar('newc')),
        'ar': ('archive', mk.bsdtar('ar')), 'iso': ('archive', mk.iso),
        'warc': ('archive', mk.bsdtar('warc')), 'xar': ('archive', mk.bsdtar('xar')),
        'cab': ('archive', mk.cab), 'arj': ('archive', mk.arj),
        'arj-encrypted': ('archive', mk.arj_encrypted), 'arc': ('archive', mk.arc),
        'lha': ('archive', mk.lha), 'fat': ('archive', mk.fat),
        'gzip': ('stream', mk.gzip), 'bzip2': ('stream', mk.stream(['bzip2', '-c'])),
        'xz': ('stream', mk.stream(['xz', '-c'])),
        'lzma': ('stream', mk.stream(['xz', '--format=lzma', '-c'])),
        'lzip': ('stream', mk.stream(['lzip', '-c'])), 'zstd': ('stream', mk.stream(['zstd', '-q', '-c'])),
        'lz4': ('stream', mk.stream(['lz4', '-q', '-c'])), 'lzop': ('stream', mk.stream(['lzop', '-c'])),
        'compress': ('stream', mk.stream(['compress', '-c'])), 'uu': ('stream', mk.uu),
    }


def mutate(rng, mk, data, used):
    """One of the mutations an attacker makes, or none."""
    choice = rng.random()
    if choice < 0.55:
        return data
    if choice < 0.65:
        used.append('+stub')
        stub = rng.choice([b'MZ' + bytes(rng.randrange(256) for _ in range(rng.randrange(60, 600))),
                           rng.choice(WORDS) * rng.randrange(1, 50)])
        return stub + data
    if choice < 0.72:
        used.append('+shifted')
        return bytes([rng.randrange(256)]) + data
    if choice < 0.79:
        used.append('+cut')
        return data[:max(1, len(data) - rng.randrange(1, 64))]
    if choice < 0.88:
        used.append('+glued')
        other = mk.zip([('clean.txt', clean_payload(rng))]) or b''
        return data + other if rng.random() < 0.5 else other + data
    used.append('+in-comment' if choice < 0.94 else '+in-extra')
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w') as z:
        info = zipfile.ZipInfo('clean.txt')
        if choice < 0.94:
            z.comment = data[:65535]
        else:
            info.extra = struct.pack('<HH', 0x5555, min(len(data), 65000)) + data[:65000]
        z.writestr(info, clean_payload(rng))
    return b.getvalue()


def make_input(seed, scratch):
    rng = random.Random(seed)
    mk = Maker(rng, scratch)
    table = formats(mk)
    names = sorted(table)
    data, used = payload(rng), []
    inner = 'part.txt'
    for _ in range(rng.choice([1, 1, 2, 2, 3])):
        fmt = rng.choice(names)
        kind, make = table[fmt]
        try:
            made = make([(inner, data)] + ([('extra.txt', clean_payload(rng))]
                                            if rng.random() < 0.3 else [])) \
                if kind == 'archive' else make(data)
        except Exception:  # a writer that refuses its input: leave the layer out
            made = None
        if not made:
            continue
        data, inner = made, 'inner.' + fmt.replace('-', '')
        used.append(fmt)
    return mutate(rng, mk, data, used), used


# The judges: each gives the files it extracted from one blob.
def judges():
    def tool_dir(argv_of, stdin_file=False):
        def judge(path, out):
            if stdin_file:
                with open(path, 'rb') as f:
                    run(argv_of(path), cwd=out, data=f.read())
            else:
                run(argv_of(path), cwd=out)
        return judge

    def stream(argv):
        def judge(path, out):
            with open(path, 'rb') as f:
                rc, data = run(argv, data=f.read())
            if data:
                with open(os.path.join(out, 'stream.out'), 'wb') as f:
                    f.write(data)
        return judge

    def pytar(path, out):
        try:
            with tarfile.open(path) as t:
                for m in t.getmembers()[:50]:
                    if m.isfile():
                        f = t.extractfile(m)
                        with open(os.path.join(out, 'm%d' % len(os.listdir(out))), 'wb') as g:
                            g.write(f.read(64 << 20))
        except Exception:
            pass

    def pyzip(path, out):
        try:
            with zipfile.ZipFile(path) as z:
                for n in z.namelist()[:50]:
                    with open(os.path.join(out, 'm%d' % len(os.listdir(out))), 'wb') as g:
                        g.write(z.read(n)[:64 << 20])
        except Exception:
            pass

    # Each judge with the blobs it takes: a stream tool reads only a stream that begins at the
    # first byte (it fails on anything else, so it is not asked); the archivers look anywhere.
    anything = lambda b: True
    head = lambda *marks: (lambda b: any(b.startswith(m) for m in marks))
    return {
        '7z': (anything, tool_dir(lambda p: ['7z', 'x', '-y', '-bd', '-bso0', '-bse0', '-pnone', p])),
        'bsdtar': (anything, tool_dir(lambda p: ['bsdtar', '-xf', p])),
        'bsdtar-pipe': (anything, tool_dir(lambda p: ['bsdtar', '-xf', '-'], stdin_file=True)),
        'unar': (anything, tool_dir(lambda p: ['unar', '-q', '-f', '-p', 'none', p])),
        'cabextract': (lambda b: b'MSCF' in b, tool_dir(lambda p: ['cabextract', '-q', p])),
        'arj': (lambda b: b'\x60\xea' in b, tool_dir(lambda p: ['arj', 'e', '-y', '-gsecret', p])),
        'lhasa': (lambda b: b'-lh' in b or b'-lz' in b, tool_dir(lambda p: ['lhasa', 'xq', p])),
        'nomarch': (lambda b: b'\x1a' in b, tool_dir(lambda p: ['nomarch', p])),
        'mtools': (lambda b: len(b) >= 32768,
                   tool_dir(lambda p: ['mcopy', '-s', '-n', '-i', p, '::', '.'])),
        'uudecode': (lambda b: b'begin ' in b, tool_dir(lambda p: ['uudecode', p])),
        'gzip': (head(b'\x1f\x8b'), stream(['gzip', '-dc'])),
        'bzip2': (head(b'BZh'), stream(['bzip2', '-dc'])),
        'xz': (head(b'\xfd7zXZ'), stream(['xz', '-dc'])),
        'unlzma': (lambda b: len(b) > 13 and b[0] <= 224, stream(['unlzma', '-c'])),
        'lzip': (head(b'LZIP'), stream(['lzip', '-dc'])),
        'zstd': (head(b'\x28\xb5\x2f\xfd'), stream(['zstd', '-dc'])),
        'lz4': (head(b'\x04\x22\x4d\x18'), stream(['lz4', '-dc'])),
        'lzop': (head(b'\x89LZO'), stream(['lzop', '-dc'])),
        'uncompress': (head(b'\x1f\x9d'), stream(['uncompress', '-c'])),
        'tarfile': (anything, pytar), 'zipfile': (anything, pyzip),
    }


def given_back(data, scratch, depth=0, seen=None, who=None):
    """The judges that gave the marker back, extracting again from what they gave."""
    seen = set() if seen is None else seen
    key = hashlib.sha256(data).digest()
    if key in seen or depth > 3:
        return set()
    seen.add(key)
    found = set()
    work = tempfile.mkdtemp(dir=scratch)
    path = os.path.join(work, 'blob.arj')  # arj wants an extension
    with open(path, 'wb') as f:
        f.write(data)
    for name, (wants, judge) in JUDGES.items():
        if not wants(data):
            continue
        out = tempfile.mkdtemp(dir=work)
        judge(path, out)
        for root, _, files in os.walk(out):
            for fn in files:
                p = os.path.join(root, fn)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                with open(p, 'rb') as f:
                    got = f.read(64 << 20)
                chain = (who + '>' if who else '') + name
                if MARKER in got:
                    found.add(chain)
                else:
                    found |= given_back(got, scratch, depth + 1, seen, chain)
        shutil.rmtree(out, ignore_errors=True)
    shutil.rmtree(work, ignore_errors=True)
    return found


JUDGES = judges()


def one(seed, scratch):
    data, used = make_input(seed, scratch)
    return seed, data, used, sorted(given_back(data, scratch))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--scan', required=True)
    ap.add_argument('--first', type=int, default=0)
    ap.add_argument('--count', type=int, default=0)
    ap.add_argument('--seconds', type=float, default=0)
    ap.add_argument('--findings', default='')
    ap.add_argument('--jobs', type=int, default=4)
    args = ap.parse_args()
    top = tempfile.mkdtemp(prefix='scan-differential-')
    try:
        return differ(args, top)
    finally:
        shutil.rmtree(top, ignore_errors=True)


def differ(args, top):
    scratch, files, db = (os.path.join(top, d) for d in ('scratch', 'files', 'db'))
    for d in (scratch, files, db):
        os.makedirs(d)
    with open(os.path.join(db, 'diff.ndb'), 'w') as f:
        f.write(NDB)
    deadline = time.time() + args.seconds
    seeds = iter(range(args.first, args.first + args.count)) if args.count else \
        iter(range(args.first, args.first + 10 ** 9))
    results, fmts = {}, collections.Counter()
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        while True:
            batch = [s for _, s in zip(range(args.jobs * 4), seeds)]
            if not batch:
                break
            for seed, data, used, back in pool.map(lambda s: one(s, scratch), batch):
                name = 'D%06d.BIN' % (len(results))
                with open(os.path.join(files, name), 'wb') as f:
                    f.write(data)
                results[name] = (seed, used, back)
                fmts.update(u for u in used)
            if not args.count and time.time() > deadline:
                break
    env = dict(os.environ, UPSIEVE_CLAMD='none', UPSIEVE_SCAN_DB=db, UPSIEVE_DRIVES='Z=' + files)
    p = subprocess.run([args.scan, 'Z:\\*.*', '/a'], env=env, capture_output=True)
    verdicts = {}
    for line in p.stdout.decode('latin-1').splitlines():
        if line.startswith('Z:\\') and ': ' in line:
            name, rest = line[3:].split(': ', 1)
            verdicts[name] = 'infected' if rest.startswith('infected') else 'could not scan'
    counts, disagreements = collections.Counter(), 0
    for name, (seed, used, back) in sorted(results.items()):
        verdict = verdicts.get(name, 'clean')
        counts[verdict] += 1
        if back:
            counts['given back'] += 1
        if back and verdict == 'clean':
            disagreements += 1
            print('DISAGREEMENT: seed %d (%s): %s gave the marker back, scan: clean' %
                  (seed, ' '.join(used), ', '.join(back)))
            if args.findings:
                os.makedirs(args.findings, exist_ok=True)
                shutil.copy(os.path.join(files, name),
                            os.path.join(args.findings, 'scan-differential-%d.bin' % seed))
    print('formats: ' + ', '.join('%s %d' % kv for kv in sorted(fmts.items())))
    print('%d inputs, %d given back by a judge; scan: %d infected, %d could not scan, %d clean; '
          '%d disagreements' % (len(results), counts['given back'], counts['infected'],
                                counts['could not scan'], counts['clean'], disagreements))
    return 1 if disagreements else 0


if __name__ == '__main__':
    sys.exit(main())
