# Text for the benchmarks' archives: lines of made-up words, as readable files compress. The
# words come from the caller's random generator, so each benchmark's data stays as it was.
def text_maker(rng, word_count):
    words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9)))
             for _ in range(word_count)]

    def text(n):
        parts, size = [], 0
        while size < n:
            line = ' '.join(rng.choice(words) for _ in range(rng.randint(4, 14))) + '\r\n'
            parts.append(line)
            size += len(line)
        return ''.join(parts).encode()[:n]

    return text
