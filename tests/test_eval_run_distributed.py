"""Two real processes (torch.distributed.run, gloo on 127.0.0.1) evaluating together."""

from eval_support import run_distributed, save_adapter


def test_two_processes_average_metrics_and_evaluate(tiny_paths, tmp_path):
    adapter = save_adapter(tiny_paths["model"], str(tmp_path / "adapter"))
    ranks = run_distributed(tmp_path, model=tiny_paths["model"], dataset=tiny_paths["dataset"], recipe=tiny_paths["recipe"],
                            adapter=adapter, run_dir=str(tmp_path / "run"))
    for result in ranks:
        # 0.4 and 0.6 average to 0.5; True on both stays 1.0; an integer becomes a float; text and none stay.
        assert result["metrics"] == {"eval_loss": 0.5, "eval_steps": 3.0, "flag": 1.0, "name": "x", "none": None, "rank": 0.5}
        assert not any(line.startswith("Warning") for line in result["lines"])
        # Each process gets every gathered prediction and its own statistics.
        assert sorted(r["id"] for r in result["records"]) == [0, 1, 2, 3]
        assert result["stat"]["num_samples"] == 4
    assert [r["main"] for r in ranks] == [True, False]
    assert "Processes: 2" in ranks[0]["eval_lines"] and ranks[1]["eval_lines"] == []
