"""Helpers the kit's small speech and motion networks share: seeded generators, initialisers and
the checked model wrapper."""

import numpy as np
import onnx
from onnx import helper, numpy_helper

OPSET = 17


def rng(tag):
    """A generator seeded from a text tag, so each network's weights stay fixed."""
    return np.random.default_rng(sum(ord(c) * (i + 1) for i, c in enumerate(tag)))


def init(name, arr):
    return numpy_helper.from_array(np.ascontiguousarray(arr), name)


def i64(name, values):
    return init(name, np.array(values, dtype=np.int64))


def model(nodes, inputs, outputs, inits, name):
    graph = helper.make_graph(nodes, name, inputs, outputs, inits)
    built = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    built.ir_version = 8
    onnx.checker.check_model(built)
    return built


def rename_input(model, old, new):
    """Renames graph input old to new, in the input list and in every node that reads it."""
    for vi in model.graph.input:
        if vi.name == old:
            vi.name = new
    for node in model.graph.node:
        for i, name in enumerate(node.input):
            if name == old:
                node.input[i] = new
    return model
