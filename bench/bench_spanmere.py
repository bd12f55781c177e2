"""Rank estimation: the statistics merge and the hooked forward pass, one intra-op thread.

- update_stats_diag on a 1 x 8 block and on a 4096 x 4096 block, against the same
  formulas written in Python with torch operations (target: not slower);
- the forward pass of a random Llama (hidden size 1024, 8 decoder layers, batch 4 x 128
  tokens) with every decoder layer hooked by the estimator, against the bare forward pass
  (target: at most 10% slower, i.e. a ratio of at least 1/1.1).
"""

import torch

from common import best_of, report

from quorvel_sdk.fast.train.rank.spanmere import EmpiricalRankEstimator4Bit, update_stats_diag


def python_update(count, mean, M2_diag, x):
    n = x.size(0)
    batch_mean = x.mean(dim=0)
    batch_M2_diag = ((x - batch_mean) ** 2).sum(dim=0)
    new_count = count + n
    if count == 0:
        return new_count, batch_mean, batch_M2_diag
    delta = batch_mean - mean
    new_mean = ((mean * count) + (batch_mean * n)) / new_count
    w = (count * n) / new_count
    new_M2_diag = (M2_diag + batch_M2_diag) + (delta**2) * w
    return new_count, new_mean, new_M2_diag


def bench_merge():
    for rows, cols, calls, repeat in ((1, 8, 20000, 7), (4096, 4096, 3, 5)):
        torch.manual_seed(0)
        x = torch.randn(rows, cols)
        mean, m2 = torch.randn(cols), torch.rand(cols) * rows
        for count in (0, 1000):
            ours = update_stats_diag(count, mean, m2, x)
            theirs = python_update(count, mean, m2, x)
            assert ours[0] == theirs[0]
            torch.testing.assert_close(ours[1], theirs[1], rtol=1e-5, atol=1e-5)
            torch.testing.assert_close(ours[2], theirs[2], rtol=1e-5, atol=1e-4)

            def base():
                for _ in range(calls):
                    python_update(count, mean, m2, x)

            def fast():
                for _ in range(calls):
                    update_stats_diag(count, mean, m2, x)

            report(f"update_stats_diag {rows}x{cols}, count {count}, x{calls}", "python+torch",
                   best_of(base, repeat), best_of(fast, repeat), target=1)


def tiny_llama():
    from transformers import LlamaConfig, LlamaForCausalLM

    config = LlamaConfig(
        vocab_size=1024, hidden_size=1024, intermediate_size=2816, num_hidden_layers=8,
        num_attention_heads=16, num_key_value_heads=16, max_position_embeddings=256,
    )
    torch.manual_seed(0)
    return LlamaForCausalLM(config).eval()


def bench_hooked_forward():
    model = tiny_llama()
    torch.manual_seed(1)
    batch = {"input_ids": torch.randint(0, 1024, (4, 128)), "attention_mask": torch.ones(4, 128, dtype=torch.long)}
    layers = [f"model.layers.{i}" for i in range(8)]
    # No cap in reach: every timed pass merges all of its 512 rows per layer, the steady
    # state of a pass before the cap.
    estimator = EmpiricalRankEstimator4Bit(model, layers, max_activations=10**12)

    def forward():
        with torch.no_grad():
            model(**batch)

    forward()
    # Bare and hooked passes alternate, so that the load of a shared machine weighs on both
    # alike; the best of each is kept.
    bare = hooked = float("inf")
    estimator.register_hooks()
    try:
        forward()
        for _ in range(5):
            estimator.remove_hooks()
            bare = min(bare, best_of(forward, 1))
            estimator.register_hooks()
            hooked = min(hooked, best_of(forward, 1))
        # The hooks' own work on one pass's layer outputs, timed alone: the forward pass
        # itself is seconds long and its noise on a shared machine hides a few milliseconds.
        hooks = [next(iter(estimator._get_module(name)._forward_hooks.values())) for name in layers]
        outputs = []
        capture = [estimator._get_module(name).register_forward_hook(lambda m, i, o: outputs.append(o)) for name in layers]
        forward()
        for handle in capture:
            handle.remove()

        def hook_work():
            for hook, output in zip(hooks, outputs):
                hook(None, (), output)

        work = best_of(hook_work, 20)
    finally:
        estimator.remove_hooks()
    # Every hooked pass merged all of its rows into every layer.
    counts = {record["count"] for record in estimator.online_stats.values()}
    assert len(estimator.online_stats) == 8 and len(counts) == 1 and counts.pop() % 512 == 0
    report("forward pass, 8 hooked layers (4x128 tokens, d=1024)", "bare forward", bare, hooked, target=1 / 1.1)
    report("  bare forward against bare + the 8 hooks' own work", "bare forward", bare, bare + work, target=1 / 1.1)
    print(f"  hooks' own work per pass: {work * 1e3:.2f} ms ({work / bare:.2%} of the bare pass)", flush=True)


def main():
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        bench_merge()
        bench_hooked_forward()
    finally:
        torch.set_num_threads(threads)


if __name__ == "__main__":
    main()
