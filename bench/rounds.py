# Shared by the bench scripts that run each side several times in turn: reads their
# results file, one line per run ("side value value ..."), into the runs of each side.
def read_rows(path, kind=float):
    rows = {}
    for line in open(path):
        name, *v = line.split()
        rows.setdefault(name, []).append(list(map(kind, v)))
    return rows
