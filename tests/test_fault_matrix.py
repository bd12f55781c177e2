"""The fault matrix's fixed slice for CI (`python3 tests/fault_matrix.py --cells ci`): one test
per cell, each bounded by the cell's own bounds, its row printed with its duration."""

import pytest
from fault_matrix import run_cell, select


@pytest.mark.parametrize("cell", select("ci"), ids=lambda cell: cell.name)
def test_the_group_ends_as_the_fault_says(cell, tmp_path):
    result = run_cell(cell, tmp_path)
    print(result.row())
    if not result.passed:
        pytest.fail(f"{result.row()}\n(the processes' own lines: {result.folder})", pytrace=False)
