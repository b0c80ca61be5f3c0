"""quillmar.integrations: vector stores for application frameworks, thin
adapters over the public :class:`quillmar.Collection`.

- :mod:`quillmar.integrations.langchain`: ``QuillmarVectorStore``, a LangChain
  ``VectorStore`` (the ``langchain`` extra);
- :mod:`quillmar.integrations.llama_index`: ``QuillmarVectorStore``, a
  LlamaIndex ``BasePydanticVectorStore`` (the ``llamaindex`` extra).

Each framework is imported by its own module only, so neither ``import
quillmar`` nor this package needs one installed.
"""

from __future__ import annotations

__all__: "list[str]" = []
