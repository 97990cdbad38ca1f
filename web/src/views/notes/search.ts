// The panel's search box: keyword and semantic search 150 ms after the last change, the replies
// of an older query dropped, a blank query emptying the results at once. The keyword hits show as
// soon as they answer; the semantic ones (which wait on the model server) join when they come.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api, type SearchHit, type SemanticHit } from '../../api';

export const SEARCH_DELAY_MS = 150;
export const KEYWORD_LIMIT = 10;
export const SEMANTIC_LIMIT = 5;
export const SEMANTIC_MIN_SCORE = 0.35;

// The semantic hits worth showing beside the keyword ones, in their returned order.
export function similarHits(semantic: readonly SemanticHit[], keyword: readonly SearchHit[]): SemanticHit[] {
  const shown = new Set(keyword.map((hit) => hit.id));
  return semantic.filter((hit) => hit.score > SEMANTIC_MIN_SCORE && !shown.has(hit.id));
}

export function useNoteSearch() {
  const [query, setQueryText] = useState('');
  const [keyword, setKeyword] = useState<SearchHit[]>([]);
  const [semantic, setSemantic] = useState<SemanticHit[]>([]);
  const current = useRef('');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const setQuery = useCallback((text: string) => {
    setQueryText(text);
    current.current = text;
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    if (text.trim() === '') {
      setKeyword([]);
      setSemantic([]);
      return;
    }
    timer.current = setTimeout(() => {
      timer.current = null;
      // Each reply is shown while its query is still the box's; the semantic hits are filtered
      // against the keyword ones, so they wait for those when they come first.
      let words: SearchHit[] | null = null;
      let meaning: SemanticHit[] | null = null;
      const show = () => {
        if (current.current !== text || words === null) return;
        setKeyword(words);
        setSemantic(meaning === null ? [] : similarHits(meaning, words));
      };
      void api
        .noteSearch(text, KEYWORD_LIMIT)
        .catch((): SearchHit[] => [])
        .then((k) => {
          words = Array.isArray(k) ? k : [];
          show();
        });
      void api
        .noteSemanticSearch(text, SEMANTIC_LIMIT)
        .catch((): SemanticHit[] => [])
        .then((s) => {
          meaning = Array.isArray(s) ? s : [];
          show();
        });
    }, SEARCH_DELAY_MS);
  }, []);

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  return { query, setQuery, keyword, semantic };
}
